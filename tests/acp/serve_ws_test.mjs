// Drives `velmoran serve` with the official ACP TypeScript SDK's client side
// over the server's WebSocket: every ACP message travels inside an "agent"
// frame, {"channel": "agent", "data": message}. A loopback provider answers
// the model's requests.
// Usage: node --experimental-websocket serve_ws_test.mjs PATH_TO_VELMORAN
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { acp, startProvider, textStream, toolCallStream, validateAgentMessage } from "./support.mjs";

const binary = process.argv[2] ?? process.env.VELMORAN_BIN;
assert.ok(binary, "pass the velmoran executable as the first argument");
assert.equal(typeof WebSocket, "function", "run node with --experimental-websocket");

let provider;
let serve;
let socket;
let ctx;
let finished;
let work;
const updates = [];
const permissionAsks = [];
const problems = [];
const framesSeen = [];

// Starts the server on a free loopback port; answers the child and its "host:port".
async function startServe(providerUrl) {
  const root = mkdtempSync(join(tmpdir(), "velmoran-serve-ws-"));
  work = join(root, "work");
  const config = join(root, "config.toml");
  writeFileSync(config, `default_provider = "local"\n\n[providers.local]\napi_base = "${providerUrl}"\n` +
    `default_model = "m1"\nmodels = ["m1"]\n`);
  const child = spawn(binary, ["serve", "--port", "0", "--config", config, "--work-dir", root,
    "--data-dir", join(root, "data")], { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, HOME: root } });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    new Promise((resolve) => lines.once("line", (line) => resolve([line]))),
    exited.then(() => [null]),
  ]);
  assert.ok(first?.startsWith("Listening on http://"), `no address printed: ${first} ${stderr}`);
  work = root;
  return { child, exited, address: first.slice("Listening on http://".length), stderr: () => stderr };
}

// The SDK's message stream over one WebSocket: each message wrapped in an
// "agent" frame going out, and the "data" of each "agent" frame coming in.
function frameStream(ws) {
  const methodOf = new Map();
  const readable = new ReadableStream({
    start(controller) {
      ws.addEventListener("message", (event) => {
        const frame = JSON.parse(event.data);
        framesSeen.push(frame);
        if (frame.channel !== "agent") return;
        problems.push(...validateAgentMessage(frame.data, methodOf));
        controller.enqueue(frame.data);
      });
      ws.addEventListener("close", () => { try { controller.close(); } catch { /* already closed */ } });
    },
  });
  const writable = new WritableStream({
    write(message) {
      if (message.method !== undefined && message.id !== undefined) methodOf.set(message.id, message.method);
      ws.send(JSON.stringify({ channel: "agent", data: message }));
    },
  });
  return { readable, writable };
}

before(async () => {
  provider = await startProvider();
  serve = await startServe(provider.url);
  socket = new WebSocket(`ws://${serve.address}/ws`);
  await new Promise((resolve, reject) => {
    socket.addEventListener("open", resolve, { once: true });
    socket.addEventListener("error", reject, { once: true });
  });
  const app = acp.client({ name: "serve-ws-test" })
    .onNotification(acp.methods.client.session.update, ({ params }) => { updates.push(params); })
    .onRequest(acp.methods.client.session.requestPermission, ({ params }) => {
      permissionAsks.push(params);
      return { outcome: { outcome: "selected", optionId: "allow_once" } };
    });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let ready;
  const connected = new Promise((resolve) => (ready = resolve));
  finished = app.connectWith(frameStream(socket), async (context) => { ready(context); await held; });
  ctx = await connected;
  ctx.release = release;
});

after(async () => {
  ctx?.release();
  socket?.close();
  await finished?.catch(() => {});
  serve?.child.kill("SIGTERM");
  const end = await serve?.exited;
  await provider?.close();
  assert.deepEqual(problems, [], "every message the server's agent sent fits the v1 schema");
  // It ends by the signal once its connections and children are gone.
  assert.equal(end?.signal, "SIGTERM", serve?.stderr());
});

const updatesOf = (sessionId) => updates.filter((u) => u.sessionId === sessionId).map((u) => u.update);
let sessionId;

test("a session is made over the socket and a prompt streams its answer", async () => {
  const created = await ctx.request(acp.methods.agent.session.new, { cwd: work, mcpServers: [] });
  sessionId = created.sessionId;
  assert.match(sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  provider.push(textStream(["Hello ", "from ", "the server."]));
  const answer = await ctx.request(acp.methods.agent.session.prompt, {
    sessionId, prompt: [{ type: "text", text: "hi" }],
  });
  assert.equal(answer.stopReason, "end_turn");
  const text = updatesOf(sessionId).filter((u) => u.sessionUpdate === "agent_message_chunk")
    .map((u) => u.content.text).join("");
  assert.equal(text, "Hello from the server.");
  assert.ok(framesSeen.every((frame) => frame.channel === "agent"), "only agent frames arrive");
});

test("a tool call asks the client over the socket and runs once allowed", async () => {
  provider.push(toolCallStream("call_1", "write_file", JSON.stringify({ path: "note.txt", content: "hi" })),
    textStream(["written"]));
  const answer = await ctx.request(acp.methods.agent.session.prompt, {
    sessionId, prompt: [{ type: "text", text: "write a note" }],
  });
  assert.equal(answer.stopReason, "end_turn");
  assert.equal(permissionAsks.length, 1);
  assert.equal(permissionAsks[0].toolCall.title, "write_file");
  const path = join(work, "note.txt");
  assert.ok(existsSync(path), "the file was written on the server's side");
  assert.equal(readFileSync(path, "utf8"), "hi");
});
