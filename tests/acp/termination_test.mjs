// The processes velmoran starts must not outlive it. An MCP server here
// starts a background child of its own (as `npx` starts node), which the
// kernel does not kill with velmoran; velmoran has to, both when its client
// closes the stream and when it is told to stop by a signal.
// Usage: node termination_test.mjs PATH_TO_VELMORAN
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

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
