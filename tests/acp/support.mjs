// Shared pieces of the ACP interop tests: a loopback provider replaying
// OpenAI-style event streams, the velmoran agent spawned in quick-start mode,
// and validation of every message it sends against the SDK's v1 schema.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { Readable, Writable } from "node:stream";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import * as acp from "@agentclientprotocol/sdk";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "..", "package.json"));
const Ajv2020 = require("ajv/dist/2020").default;

export const fixturesDir = join(here, "..", "..", "engine", "tests", "llm", "fixtures", "openai");
export const readFixture = (name) => readFileSync(join(fixturesDir, name), "utf8");

// ---- OpenAI-style streams ---------------------------------------------------

const chunk = (delta, finish = null) =>
  `data: ${JSON.stringify({ id: "c", object: "chat.completion.chunk", created: 1, model: "m1",
    choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

export function textStream(pieces) {
  return chunk({ role: "assistant", content: "" }) + pieces.map((p) => chunk({ content: p })).join("") +
    chunk({}, "stop") + "data: [DONE]\n\n";
}

export function toolCallStream(id, name, args) {
  return chunk({ role: "assistant", content: null,
      tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: args } }] }) +
    chunk({}, "tool_calls") + "data: [DONE]\n\n";
}

// A loopback provider: every POST takes the next script. A script is a string
// (sent whole) or {first, holdMs} (first part, then a pause before the rest).
export async function startProvider() {
  const scripts = [];
  const served = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      served.push(body);
      const script = scripts.shift();
      if (script === undefined) {
        res.writeHead(500, { "content-type": "text/plain" });
        res.end("no scripted response left");
        return;
      }
      res.writeHead(200, { "content-type": "text/event-stream" });
      if (typeof script === "string") {
        res.end(script);
        return;
      }
      res.write(script.first);
      const timer = setTimeout(() => res.end(script.rest ?? ""), script.holdMs);
      res.on("close", () => clearTimeout(timer));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/v1`,
    push: (...s) => scripts.push(...s),
    served,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// ---- schema validation ------------------------------------------------------

const schema = JSON.parse(readFileSync(
  join(here, "..", "node_modules", "@agentclientprotocol", "sdk", "schema", "v1", "schema.json"), "utf8"));
const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });
ajv.addSchema(schema, "acp");
const byMethod = { request: {}, response: {}, notification: {} };
for (const [name, def] of Object.entries(schema.$defs)) {
  if (!def["x-method"]) continue;
  const kind = name.endsWith("Response") ? "response" : name.endsWith("Notification") ? "notification" : "request";
  byMethod[kind][def["x-method"]] = ajv.getSchema(`acp#/$defs/${name}`);
}
const errorValidator = ajv.getSchema("acp#/$defs/Error");

// Checks one message the agent sent; `methodOf` maps ids of the client's
// requests to their methods. Returns a list of problems.
export function validateAgentMessage(message, methodOf) {
  const problems = [];
  const check = (validate, value, what) => {
    if (!validate) return;
    if (!validate(value)) problems.push(`${what}: ${ajv.errorsText(validate.errors)} in ${JSON.stringify(value).slice(0, 400)}`);
  };
  if (message.jsonrpc !== "2.0") problems.push(`not JSON-RPC 2.0: ${JSON.stringify(message)}`);
  if (message.method !== undefined) {
    const kind = message.id !== undefined ? "request" : "notification";
    check(byMethod[kind][message.method], message.params, `${message.method} params`);
  } else if (message.error !== undefined) {
    check(errorValidator, message.error, "error");
  } else {
    const method = methodOf.get(message.id);
    check(byMethod.response[method], message.result, `${method} result`);
  }
  return problems;
}

// Splits a byte stream into lines, handing each complete line to `onLine`,
// and passes the bytes on unchanged.
function tap(onLine) {
  let pending = "";
  const decoder = new TextDecoder();
  return new TransformStream({
    transform(bytes, controller) {
      pending += decoder.decode(bytes, { stream: true });
      let cut;
      while ((cut = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, cut);
        pending = pending.slice(cut + 1);
        if (line.trim()) onLine(line);
      }
      controller.enqueue(bytes);
    },
  });
}

// ---- the agent --------------------------------------------------------------

export function spawnAgent(binary, providerUrl, { workDir, dataDir, validate = true } = {}) {
  const data = dataDir ?? mkdtempSync(join(tmpdir(), "velmoran-acp-data-"));
  const work = workDir ?? mkdtempSync(join(tmpdir(), "velmoran-acp-work-"));
  const child = spawn(binary, ["--provider", "local", "--api-base", providerUrl, "--model", "m1",
    "--work-dir", work, "--data-dir", data], { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, HOME: data } });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const methodOf = new Map();
  const problems = [];
  const sent = [];
  const toAgent = tap((line) => {
    const message = JSON.parse(line);
    if (message.method !== undefined && message.id !== undefined) methodOf.set(message.id, message.method);
  });
  const fromAgent = tap((line) => {
    if (!validate) return;
    let message;
    try { message = JSON.parse(line); } catch { problems.push(`not JSON: ${line}`); return; }
    sent.push(message);
    problems.push(...validateAgentMessage(message, methodOf));
  });
  toAgent.readable.pipeTo(Writable.toWeb(child.stdin)).catch(() => {});
  const stream = acp.ndJsonStream(toAgent.writable, Readable.toWeb(child.stdout).pipeThrough(fromAgent));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return { child, stream, problems, sent, work, data, exited, stderr: () => stderr };
}

export { acp };
