// The processes velmoran starts must not outlive it. An MCP server here
// starts a background child of its own (as `npx` starts node), which the
// kernel does not kill with velmoran; velmoran has to, when its client closes
// the stream, when it is told to stop by a signal, and when it is killed
// outright (SIGKILL), which no handler of its own can see.
// Usage: node termination_test.mjs PATH_TO_VELMORAN
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startProvider, toolCallStream } from "./support.mjs";

const binary = process.argv[2] ?? process.env.VELMORAN_BIN;
assert.ok(binary, "pass the velmoran executable as the first argument");
const toolsServer = join(dirname(fileURLToPath(import.meta.url)), "..", "mcp", "tools_server.mjs");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function eventually(condition, what, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  while (!condition()) {
    assert.ok(Date.now() < deadline, `timed out waiting until ${what}`);
    await sleep(20);
  }
}

// Gone, or a zombie nobody has reaped yet: either way it no longer runs.
function isRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// velmoran with one MCP server whose shell leaves a long sleep behind before
// it becomes the server; resolves once the engine answers initialize.
async function startAgentWithGrandchild() {
  const root = mkdtempSync(join(tmpdir(), "velmoran-termination-"));
  const pidFile = join(root, "grandchild.pid");
  const settings = join(root, "config.toml");
  writeFileSync(settings, [
    'default_provider = "local"',
    "",
    "[providers.local]",
    'api_base = "http://127.0.0.1:9/v1"',
    'default_model = "m1"',
    'models = ["m1"]',
    "",
    "[mcp_servers.spawner]",
    'command = "sh"',
    `args = ["-c", "sleep 300 & echo $! > '${pidFile}'; exec node '${toolsServer}' stdio"]`,
    "",
  ].join("\n"));
  const child = spawn(binary, ["--config", settings, "--work-dir", root, "--data-dir", join(root, "data")],
    { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, HOME: root } });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  let output = "";
  let diagnostics = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (diagnostics += d));
  exited.then(({ code }) => { if (code) console.error(`velmoran exited with ${code}: ${diagnostics}`); });
  child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize",
    params: { protocolVersion: 1, clientCapabilities: {} } }) + "\n");
  await eventually(() => output.includes('"id":0'), "velmoran answered initialize");
  await eventually(() => existsSync(pidFile) && readFileSync(pidFile, "utf8").trim() !== "",
    "the MCP server's shell wrote its background child's pid");
  const grandchild = Number(readFileSync(pidFile, "utf8").trim());
  assert.ok(isRunning(grandchild), "the background child runs while velmoran does");
  return { child, exited, grandchild };
}

test("closing velmoran's input ends the MCP server's own children too", async () => {
  const { child, exited, grandchild } = await startAgentWithGrandchild();
  child.stdin.end();
  assert.deepEqual(await exited, { code: 0, signal: null });
  await eventually(() => !isRunning(grandchild), "the background child is gone", 5000);
});

for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
  test(`${signal} ends velmoran as the signal does, and the MCP server's children with it`, async () => {
    const { child, exited, grandchild } = await startAgentWithGrandchild();
    child.kill(signal);
    assert.deepEqual(await exited, { code: null, signal });
    await eventually(() => !isRunning(grandchild), "the background child is gone", 5000);
  });
}

// ---- killed outright ---------------------------------------------------------

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return 0;
  }
}

function commandLineOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean).join(" ");
  } catch {
    return "";
  }
}

// Every process below `root`, found through the parent links.
function descendantsOf(root) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const parent = parentOf(Number(name));
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const found = [];
  const pending = [root];
  while (pending.length > 0) {
    for (const child of children.get(pending.pop()) ?? []) {
      found.push(child);
      pending.push(child);
    }
  }
  return found;
}

// The agent's side of a raw JSON-RPC conversation: every message it sent, and
// a way to send it one.
function rpcWith(child) {
  const received = [];
  let pending = "";
  child.stdout.on("data", (bytes) => {
    pending += bytes;
    let cut;
    while ((cut = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, cut);
      pending = pending.slice(cut + 1);
      if (line.trim()) received.push(JSON.parse(line));
    }
  });
  const send = (message) => child.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
  return { received, send };
}

test("SIGKILL mid-command with an MCP server up leaves nothing velmoran started running a second later", async () => {
  const provider = await startProvider();
  provider.push(toolCallStream("call_sleep", "execute_command", JSON.stringify({ command: "sleep 30 & sleep 30" })));
  const root = mkdtempSync(join(tmpdir(), "velmoran-killed-"));
  const settings = join(root, "config.toml");
  // The server's shell leaves one child in its group and one that has left
  // it (a double fork into a session of its own) before it becomes the server.
  writeFileSync(settings, [
    'default_provider = "local"',
    "",
    "[providers.local]",
    `api_base = "${provider.url}"`,
    'default_model = "m1"',
    'models = ["m1"]',
    "",
    "[mcp_servers.spawner]",
    'command = "sh"',
    `args = ["-c", "sleep 300 & (setsid sleep 300 &); exec node '${toolsServer}' stdio"]`,
    "",
  ].join("\n"));
  const child = spawn(binary, ["--config", settings, "--work-dir", root, "--data-dir", join(root, "data"),
    "--allow-shell"], { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, HOME: root } });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  let diagnostics = "";
  child.stderr.on("data", (d) => (diagnostics += d));
  const rpc = rpcWith(child);
  const answer = async (id) => {
    await eventually(() => rpc.received.some((m) => m.id === id && m.method === undefined), `the answer to ${id}`);
    const message = rpc.received.find((m) => m.id === id && m.method === undefined);
    assert.equal(message.error, undefined, `${JSON.stringify(message.error)}\n${diagnostics}`);
    return message.result;
  };

  rpc.send({ id: 0, method: "initialize", params: { protocolVersion: 1, clientCapabilities: {} } });
  await answer(0);
  rpc.send({ id: 1, method: "session/new", params: { cwd: root, mcpServers: [] } });
  const { sessionId } = await answer(1);
  rpc.send({ id: 2, method: "session/prompt", params: { sessionId, prompt: [{ type: "text", text: "sleep" }] } });
  await eventually(() => rpc.received.some((m) => m.method === "session/request_permission"), "the permission request");
  const ask = rpc.received.find((m) => m.method === "session/request_permission");
  rpc.send({ id: ask.id, result: { outcome: { outcome: "selected", optionId: "allow_once" } } });

  // Both of the command's sleeps, and both of the server's children, the one
  // that left its group included, are below velmoran.
  const running = (command) => descendantsOf(child.pid).filter((pid) => commandLineOf(pid) === command);
  await eventually(() => running("sleep 30").length === 2 && running("sleep 300").length === 2,
    "the command's and the MCP server's sleepers run below velmoran");
  const started = descendantsOf(child.pid);

  child.kill("SIGKILL");
  assert.deepEqual(await exited, { code: null, signal: "SIGKILL" });
  await eventually(() => started.every((pid) => !isRunning(pid)),
    `none of ${started.map((pid) => `${pid} (${commandLineOf(pid)})`).join(", ")} runs`, 1000);
  await provider.close();
});
