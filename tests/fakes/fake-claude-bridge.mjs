#!/usr/bin/env node
// A Claude bridge for tests of the one-shot modes. "list" answers its
// arguments and VELKA_CLAUDE_EXECUTABLE; "read" acts by the chat id:
//   no-message   {"kind":"error"}
//   exit1        {} and exit code 1
//   error-exit1  {"kind":"error","message":"Kaputt"} and exit code 1
//   empty        nothing
//   plain        [1,{"a":2}]
const [mode, project, extra] = process.argv.slice(2);
const print = (value) => process.stdout.write(JSON.stringify(value) + '\n');
if (mode === 'list') {
  print({ args: [mode, project, extra], executable: process.env.VELKA_CLAUDE_EXECUTABLE });
} else if (extra === 'no-message') {
  print({ kind: 'error' });
} else if (extra === 'exit1') {
  print({});
  process.exitCode = 1;
} else if (extra === 'error-exit1') {
  print({ kind: 'error', message: 'Kaputt' });
  process.exitCode = 1;
} else if (extra === 'plain') {
  print([1, { a: 2 }]);
}
