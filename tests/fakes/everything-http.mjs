#!/usr/bin/env node
// The MCP reference server (@modelcontextprotocol/server-everything) over
// streamable HTTP at /mcp, held to 127.0.0.1 on a free port: its own start
// would listen on every interface at a fixed port. Prints {"port": N} once it
// listens.
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = args.find((a) => typeof a === 'function');
  this.once('listening', () => process.stdout.write(`${JSON.stringify({ port: this.address().port })}\n`));
  return listen.call(this, 0, '127.0.0.1', callback);
};

const here = path.dirname(fileURLToPath(import.meta.url));
const server = path.join(here, '..', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'streamableHttp.js');
await import(pathToFileURL(server).href);
