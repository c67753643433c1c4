// A small MCP server for the engine's MCP client tests, built on the official
// SDK. It speaks over standard input and output ("stdio", the default) or
// streamable HTTP on 127.0.0.1 ("http"; the port comes from PORT).
//
// Knobs (environment):
//   MCP_TEST_PAGE_SIZES   tools/list page sizes, e.g. "2,1,3" (default: one page)
//   MCP_TEST_NO_TOOLS     "1": list no tools at all
//   MCP_TEST_START_DELAY_MS  wait this long before serving
//   MCP_TEST_JSON_ANSWERS "1": answer HTTP POSTs with application/json, not event streams
//   MCP_TEST_LOG          a file to which HTTP requests are appended, one line each
//   MCP_TEST_REFUSE_IF    a file; while it exists the server exits at once
//   MCP_TEST_SLOW_IF      a file; while it exists the server waits a minute before serving
//   MCP_TEST_RENDEZVOUS   "mine:theirs": create file mine, then serve only once
//                         file theirs exists (two such servers start only together)
//
// It writes diagnostics to standard error all the time, as real servers do.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { randomUUID } from "node:crypto";
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import http from "node:http";

const mode = process.argv[2] ?? "stdio";
const env = process.env;
const objectSchema = (properties = {}) => ({ type: "object", properties });

const TOOLS = [
  { name: "get.data", description: "Reads data", inputSchema: objectSchema({ key: { type: "string" } }) },
  { name: "get_data", inputSchema: objectSchema() },
  { name: "arguments", description: "Tells what arguments arrived", inputSchema: objectSchema() },
  { name: "mixed", description: "Text, an image and a resource link", inputSchema: objectSchema() },
  { name: "resources", description: "Embedded resources and audio", inputSchema: objectSchema() },
  { name: "empty_error", description: "Fails with no content", inputSchema: objectSchema() },
  { name: "pid", description: "The server's process id", inputSchema: objectSchema() },
  { name: "headers", description: "The HTTP request's headers", inputSchema: objectSchema() },
  { name: "announce", description: "Says the tool list changed", inputSchema: objectSchema() },
  { name: "sleep", description: "Waits ms milliseconds", inputSchema: objectSchema({ ms: { type: "number" } }) },
  { name: "count", description: "How many tools/call requests came before this one", inputSchema: objectSchema() },
];
let calls = 0;

function pages() {
  if (env.MCP_TEST_NO_TOOLS === "1") return [[]];
  if (!env.MCP_TEST_PAGE_SIZES) return [TOOLS];
  const result = [];
  let at = 0;
  for (const size of env.MCP_TEST_PAGE_SIZES.split(",").map(Number)) {
    result.push(TOOLS.slice(at, at + size));
    at += size;
  }
  return result;
}

const text = (value) => ({ type: "text", text: value });

function makeServer() {
  const server = new Server(
    { name: "velmoran-test-tools", version: "1.0.0" },
    { capabilities: { tools: { listChanged: true } } },
  );
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const all = pages();
    const index = request.params?.cursor ? Number(request.params.cursor.slice("page-".length)) : 0;
    console.error(`tools/list page ${index}`);
    const answer = { tools: all[index] };
    if (index + 1 < all.length) answer.nextCursor = `page-${index + 1}`;
    return answer;
  });
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const { name } = request.params;
    console.error(`tools/call ${name}`);
    const earlier = calls++;
    switch (name) {
      case "arguments":
        return {
          content: [text(JSON.stringify({
            present: "arguments" in request.params,
            value: request.params.arguments ?? null,
          }))],
        };
      case "mixed":
        return {
          content: [
            text("first"),
            { type: "image", data: "iVBORw0KGgo=", mimeType: "image/png" },
            { type: "resource_link", uri: "file:///tmp/notes.txt", name: "notes" },
          ],
        };
      case "resources":
        return {
          content: [
            { type: "resource", resource: { uri: "mem://text", mimeType: "text/plain", text: "embedded text" } },
            { type: "resource", resource: { uri: "mem://blob", blob: "AAAA" } },
            { type: "audio", data: "UklGRg==", mimeType: "audio/wav" },
          ],
        };
      case "empty_error":
        return { content: [], isError: true };
      case "pid":
        return { content: [text(String(process.pid))] };
      case "headers":
        return { content: [text(JSON.stringify(extra.requestInfo?.headers ?? {}))] };
      case "announce":
        await server.notification({ method: "notifications/tools/list_changed" });
        return { content: [text("announced")] };
      case "count":
        return { content: [text(String(earlier))] };
      case "sleep":
        await new Promise((resolve) => setTimeout(resolve, request.params.arguments?.ms ?? 0));
        return { content: [text("slept")] };
      default:
        return { content: [text(`called ${name}`)] };
    }
  });
  return server;
}

async function serveStdio() {
  await makeServer().connect(new StdioServerTransport());
}

async function serveHttp() {
  const sessions = new Map();
  const log = (line) => {
    if (env.MCP_TEST_LOG) appendFileSync(env.MCP_TEST_LOG, line + "\n");
  };
  const httpServer = http.createServer(async (req, res) => {
    const sessionId = req.headers["mcp-session-id"];
    log(`${req.method} ${sessionId ?? "-"}`);
    let transport = sessionId ? sessions.get(sessionId) : undefined;
    if (!transport) {
      if (sessionId || req.method !== "POST") {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: -32001, message: "Session not found" } }));
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: env.MCP_TEST_JSON_ANSWERS === "1",
        onsessioninitialized: (id) => sessions.set(id, transport),
        onsessionclosed: (id) => sessions.delete(id),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res);
  });
  httpServer.listen(Number(env.PORT), "127.0.0.1", () => {
    console.error(`listening on ${env.PORT}`);
  });
}

function whenReady(start) {
  if (!env.MCP_TEST_RENDEZVOUS) return start();
  const [mine, theirs] = env.MCP_TEST_RENDEZVOUS.split(":");
  writeFileSync(mine, "");
  const poll = setInterval(() => {
    if (!existsSync(theirs)) return;
    clearInterval(poll);
    start();
  }, 20);
}

console.error(`velmoran test tools server starting (${mode})`);
if (env.MCP_TEST_REFUSE_IF && existsSync(env.MCP_TEST_REFUSE_IF)) process.exit(3);
setTimeout(() => {
  whenReady(() =>
    (mode === "http" ? serveHttp() : serveStdio()).catch((error) => {
      console.error(error);
      process.exit(1);
    }),
  );
}, env.MCP_TEST_SLOW_IF && existsSync(env.MCP_TEST_SLOW_IF) ? 60000 : Number(env.MCP_TEST_START_DELAY_MS ?? 0));
