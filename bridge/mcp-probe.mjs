// Asks one MCP server which tools it offers, for the program's server test
// and its desktop-control check. Reads one JSON request to the end of its
// input ({transport "stdio", command, args} or {transport "http", url,
// headers}) and speaks to the server with the engine's MCP client: a stdio
// server runs in a process group of its own (its error stream discarded), an
// http server is reached over streamable HTTP with the request's headers and
// no redirect followed, so they go only to the given address.
//
// Success: the tool names of all pages as a JSON array, exit status 0.
// Failure: {"error": kind} with exit status 1, the kind one of
// "command-not-found", "unauthorized" (HTTP 401), "forbidden" (403),
// "not-found" (404), "timeout" (no answer within the limit) and "unreachable".
// The server's group is killed before the script ends; the headers are
// written nowhere.
import { mcpTools, openMcpConnection } from './engine/lib/mcp.js';
import { readInput } from './read-input.mjs';

// 30 seconds; tests shorten it.
const LIMIT_MS = Number(process.env.VELKA_MCP_PROBE_LIMIT_MS) > 0 ? Number(process.env.VELKA_MCP_PROBE_LIMIT_MS) : 30000;

const STATUS_KINDS = { 401: 'unauthorized', 403: 'forbidden', 404: 'not-found' };

class Timeout extends Error {}

function kindOf(error) {
  if (error instanceof Timeout) return 'timeout';
  if (error?.code === 'ENOENT') return 'command-not-found';
  return STATUS_KINDS[error?.status] ?? 'unreachable';
}

function finish(status, value) {
  // Standard output is a pipe, written synchronously here.
  process.stdout.write(JSON.stringify(value));
  process.exit(status);
}

async function probe(request) {
  const stdio = request?.transport === 'stdio';
  if (!stdio && request?.transport !== 'http') throw new Error('unbekannte Verbindungsart');
  const entry = stdio
    ? { transport: 'stdio', command: String(request.command ?? ''), args: Array.isArray(request.args) ? request.args : [] }
    : { transport: 'http', url: String(request.url ?? ''), headers: request.headers };
  const connection = openMcpConnection(entry, process.cwd());
  let timer;
  try {
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Timeout()), LIMIT_MS);
    });
    const tools = await Promise.race([mcpTools(connection, 'velka-mcp-probe'), limit]);
    return tools.map((tool) => tool.name);
  } finally {
    clearTimeout(timer);
    connection.close();
  }
}

try {
  const names = await probe(JSON.parse(await readInput()));
  finish(0, names);
} catch (error) {
  finish(1, { error: kindOf(error) });
}
