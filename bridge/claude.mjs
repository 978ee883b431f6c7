#!/usr/bin/env node
// The Claude bridge: started by the program with a mode ("run", "list",
// "read") and the project folder. Until it drives Claude Code it answers every
// mode with one error line and ends.
process.stdout.write(JSON.stringify({
  kind: 'error',
  message: 'Claude ist in dieser Version noch nicht verfügbar.',
}) + '\n');
