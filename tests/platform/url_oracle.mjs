// Reads a JSON array of texts on standard input and prints, for each, the
// attributes of node's URL object for it, or null when node refuses it.
let text = '';
process.stdin.on('data', (chunk) => { text += chunk; });
process.stdin.on('end', () => {
  const answers = JSON.parse(text).map((input) => {
    let url;
    try {
      url = new URL(input);
    } catch {
      return null;
    }
    const { protocol, username, password, hostname, port, pathname, href } = url;
    return { protocol, username, password, hostname, port, pathname, href };
  });
  process.stdout.write(JSON.stringify(answers));
});
