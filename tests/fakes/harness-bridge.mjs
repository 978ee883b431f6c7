// A scripted stand-in for bridge/harness.mjs. It logs its argv, the two
// variables the program sets, its pid and every input line to the JSON-lines
// file FAKE_HARNESS_LOG, and answers each start or turn request by the cue
// found in the order of its text:
//   #ask     a question with seven questions; the answer line it then reads
//            comes back as interactionResolved, then a successful completion
//   #wait    a stream delta, then it waits; a cancel line completes the turn
//   #exit1   a stream delta, then exit code 1 in the middle of the turn
//   #close   closes its output and lives on, also after its input ends
//   #hang    a failed completion, then it lives on, also after its input ends
//   #quit    a successful completion, then it ends
//   #shutin a successful completion, then it closes its input and lives on
//   #script:NAME  waits for the file NAME.json in FAKE_HARNESS_SCRIPTS and
//            plays its steps in order: {"send": [event…]} writes the events,
//            {"answer": "reject" | "resolve"} waits for an answer line and
//            answers interactionRejected or interactionResolved with it,
//            {"then": "OTHER"} waits for OTHER.json and goes on with its steps;
//            the turn ends with the steps
//   other    a broken line, a stream delta, a message, the same usage twice,
//            a successful completion and a line after the turn
// Without keepAlive it ends after the completed turn; with it, it ends when
// its input ends.
import fs from 'node:fs';
import readline from 'node:readline';

const logPath = process.env.FAKE_HARNESS_LOG;
const log = (entry) => {
  if (logPath) fs.appendFileSync(logPath, JSON.stringify({ pid: process.pid, ...entry }) + '\n');
};
log({
  what: 'start',
  argv: process.argv,
  execPath: process.execPath,
  env: {
    OPENAI_API_KEY: process.env.OPENAI_API_KEY ?? null,
    DSH_HOME: process.env.DSH_HOME ?? null,
  },
});

const send = (value) => process.stdout.write(JSON.stringify(value) + '\n');
const sendRaw = (text) => process.stdout.write(text + '\n');
const endAfterOutput = (code) => process.stdout.write('', () => process.exit(code));

let keepAlive = false;
let stayForever = false;
let waiting = null; // what the next input line is for
let turn = 0;

function completed(success, extra = {}) {
  send({ kind: 'completed', success, ...extra });
}

function afterTurn() {
  if (!keepAlive) endAfterOutput(0);
}

function handleRequest(request) {
  keepAlive = request.keepAlive === true;
  turn += 1;
  // Only the order counts, not the history the prompt may carry.
  const prompt = String(request.text ?? '');
  const text = prompt.slice(prompt.lastIndexOf('[Aktueller Nutzerauftrag]'));
  const scripted = /#script:([\w-]+)/.exec(text);
  if (scripted) {
    playScript(scripted[1]).then(afterTurn);
  } else if (text.includes('#ask')) {
    const questions = [];
    for (let i = 1; i <= 6; i += 1) {
      questions.push({ id: `q${i}`, question: `Frage ${i}?`, options: [{ label: 'MCP' }, { label: 'SSH' }] });
      if (i === 2) questions.push({ id: 'ohne' });
    }
    send({ kind: 'question', id: '3f2c8a52-51a5-4a4b-9a53-0a1b2c3d4e5f', questions });
    waiting = 'answer';
  } else if (text.includes('#wait')) {
    send({ kind: 'streamDelta', text: 'Ich arbeite' });
    waiting = 'cancel';
  } else if (text.includes('#exit1')) {
    send({ kind: 'streamDelta', text: 'Gleich' });
    endAfterOutput(1);
  } else if (text.includes('#close')) {
    stayForever = true;
    setInterval(() => {}, 1000);
    fs.closeSync(1);
  } else if (text.includes('#hang')) {
    stayForever = true;
    setInterval(() => {}, 1000);
    completed(false, { message: 'Fehlgeschlagen' });
  } else if (text.includes('#quit')) {
    completed(true);
    endAfterOutput(0);
  } else if (text.includes('#shutin')) {
    completed(true);
    stayForever = true;
    setInterval(() => {}, 1000);
    input.close();
    process.stdin.destroy();
    fs.closeSync(0);
  } else {
    sendRaw('{"kind":"message","text":"kaputt"');
    send({ kind: 'streamDelta', text: 'Ant' });
    send({ kind: 'message', text: `Antwort ${turn}` });
    const usage = { inputTokens: 10, outputTokens: 5 };
    send({ kind: 'usage', id: `u-${process.pid}-${turn}`, usage });
    send({ kind: 'usage', id: `u-${process.pid}-${turn}`, usage });
    completed(true);
    send({ kind: 'message', text: 'zwischen den Auftraegen' });
    afterTurn();
  }
}

// Scripted turns: the test writes each script when the turn may go on.
async function scriptSteps(name) {
  const file = `${process.env.FAKE_HARNESS_SCRIPTS}/${name}.json`;
  while (!fs.existsSync(file)) await new Promise((resolve) => setTimeout(resolve, 20));
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

let nextAnswer = null;
async function playScript(name) {
  for (const step of await scriptSteps(name)) {
    for (const event of step.send || []) send(event);
    if (step.answer) {
      const message = await new Promise((resolve) => { nextAnswer = resolve; });
      if (step.answer === 'reject') send({ kind: 'interactionRejected', id: message.interactionId });
      else send({ kind: 'interactionResolved', id: message.interactionId, answer: message.answer });
    }
    if (step.then) return playScript(step.then);
  }
  return undefined;
}

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  log({ what: 'input', line });
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message.kind === 'start' || message.kind === 'turn') {
    handleRequest(message);
  } else if (nextAnswer && message.answer !== undefined) {
    const resolve = nextAnswer;
    nextAnswer = null;
    resolve(message);
  } else if (waiting === 'answer' && message.answer !== undefined) {
    waiting = null;
    send({ kind: 'interactionResolved', id: message.interactionId, answer: message.answer });
    completed(true);
    afterTurn();
  } else if (waiting === 'cancel' && message.cancel === true) {
    waiting = null;
    completed(false, { stopped: true });
    afterTurn();
  }
});
input.on('close', () => {
  log({ what: 'stdin-end' });
  if (!stayForever) endAfterOutput(0);
});
