// The desktop-control tool that agent runs get while computer use is on:
// reads the settings file its argument names and runs the driver it records
// as a local MCP server (`<command> mcp`), the standard streams passed
// through. Without a readable file that switches computer use on with a
// driver, it ends with status 1 and starts nothing.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

function settings(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

const config = process.argv[2] ? settings(process.argv[2]) : null;
if (config?.enabled !== true || typeof config.command !== 'string' || config.command === '') {
  process.exit(1);
}

const driver = spawn(config.command, ['mcp'], { stdio: 'inherit' });
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => driver.kill(signal));
}
driver.on('error', () => process.exit(1));
driver.on('exit', (code) => process.exit(code ?? 1));
