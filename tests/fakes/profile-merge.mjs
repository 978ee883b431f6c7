// A stand-in for the profile merge script, staged into a program's bridge
// folder. Each start appends one JSON line to FAKE_MERGE_LOG: {argv, pid,
// request (the request file's text or null), journal (whether the journal
// exists)}. FAKE_MERGE_ACT says what it does then:
//   "finish" (or unset)  removes the request and the journal, exits 0
//   {"exit": n}           exits with n, leaving both files
import fs from 'node:fs';
import path from 'node:path';

const appDir = process.argv[2];
const request = path.join(appDir, 'profile-merge-request.json');
const journal = path.join(appDir, 'profile-merge-journal.json');
const log = (value) => fs.appendFileSync(process.env.FAKE_MERGE_LOG, JSON.stringify(value) + '\n');
log({
  argv: process.argv.slice(1),
  pid: process.pid,
  request: fs.existsSync(request) ? fs.readFileSync(request, 'utf8') : null,
  journal: fs.existsSync(journal),
});
const act = process.env.FAKE_MERGE_ACT ? JSON.parse(process.env.FAKE_MERGE_ACT) : 'finish';
if (act === 'finish') {
  fs.rmSync(request, { force: true });
  fs.rmSync(journal, { force: true });
} else {
  process.exitCode = act.exit;
}
