// Drives the velmoran executable with the official ACP TypeScript SDK's
// client side over its standard streams, against a loopback provider.
// Usage: node interop_test.mjs PATH_TO_VELMORAN
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { acp, readFixture, spawnAgent, startProvider, textStream, toolCallStream } from "./support.mjs";

const binary = process.argv[2] ?? process.env.VELMORAN_BIN;
assert.ok(binary, "pass the velmoran executable as the first argument");

let provider;
let agent;
let ctx;
let finished;
const updates = [];
// How the client answers the agent's calls; tests change it.
const behaviour = { permission: "allow_once", files: new Map(), writes: [], reads: [] };
const permissionAsks = [];

before(async () => {
  provider = await startProvider();
  agent = spawnAgent(binary, provider.url);
  const app = acp.client({ name: "interop-test" })
    .onNotification(acp.methods.client.session.update, ({ params }) => { updates.push(params); })
    .onRequest(acp.methods.client.session.requestPermission, ({ params }) => {
      permissionAsks.push(params);
      if (behaviour.permission === "cancelled") return { outcome: { outcome: "cancelled" } };
      return { outcome: { outcome: "selected", optionId: behaviour.permission } };
    })
    .onRequest(acp.methods.client.fs.readTextFile, ({ params }) => {
      behaviour.reads.push(params);
      return { content: behaviour.files.get(params.path) ?? "" };
    })
    .onRequest(acp.methods.client.fs.writeTextFile, ({ params }) => {
      behaviour.writes.push(params);
      behaviour.files.set(params.path, params.content);
      return {};
    });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let ready;
  const connected = new Promise((resolve) => (ready = resolve));
  finished = app.connectWith(agent.stream, async (context) => { ready(context); await held; });
  ctx = await connected;
  ctx.release = release;
});

after(async () => {
  ctx?.release();
  agent.child.stdin.end();
  const code = await agent.exited;
  await finished.catch(() => {});
  await provider.close();
  assert.deepEqual(agent.problems, [], "every message the agent sent fits the v1 schema");
  assert.equal(code, 0, agent.stderr());
});

const updatesOf = (sessionId) => updates.filter((u) => u.sessionId === sessionId).map((u) => u.update);
let sessionId;

test("initialize answers with the agent's identity, capabilities and set-up", async () => {
  const answer = await ctx.request(acp.methods.agent.initialize, {
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: true, writeTextFile: true } },
  });
  assert.equal(answer.protocolVersion, 1);
  assert.deepEqual(answer.agentInfo, { name: "velmoran", version: "0.18.0" });
  assert.equal(answer.agentCapabilities.loadSession, true);
  assert.deepEqual(answer.agentCapabilities.sessionCapabilities, { list: {} });
  assert.deepEqual(answer.authMethods, []);
  assert.deepEqual(Object.keys(answer._meta), ["models", "mcp_servers", "skills", "tools", "work_dir", "thinking"]);
  assert.equal(answer._meta.models.default_provider, "local");
  assert.ok(answer._meta.tools.some((t) => t.function.name === "write_file"));
});

test("session/new gives a lower-case UUID, code mode and the two config options", async () => {
  const answer = await ctx.request(acp.methods.agent.session.new, { cwd: agent.work, mcpServers: [] });
  sessionId = answer.sessionId;
  assert.match(sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.equal(answer.modes.currentModeId, "code");
  assert.deepEqual(answer.configOptions.map((o) => [o.id, o.currentValue]), [["model", "m1"], ["effort", "default"]]);
});

test("a prompt streams text and thinking and ends the turn", async () => {
  provider.push(readFixture("deepseek_reasoning.sse"));
  const answer = await ctx.request(acp.methods.agent.session.prompt, {
    sessionId, prompt: [{ type: "text", text: "which is larger?" }],
  });
  assert.equal(answer.stopReason, "end_turn");
  const chunks = updatesOf(sessionId).filter((u) => u.sessionUpdate === "agent_message_chunk");
  const thinking = chunks.filter((u) => u.content._meta?.kind === "thinking").map((u) => u.content.text).join("");
  const text = chunks.filter((u) => !u.content._meta).map((u) => u.content.text).join("");
  assert.equal(thinking, "9.11 or 9.9: compare the tenths, so 9.9 is larger.");
  assert.ok(text.startsWith("**9.9**"), text);
});

async function toolTurn(permission, path) {
  behaviour.permission = permission;
  provider.push(toolCallStream(`call_${permission}`, "write_file", JSON.stringify({ path, content: "hi" })),
    textStream(["done"]));
  const before = permissionAsks.length;
  const answer = await ctx.request(acp.methods.agent.session.prompt, { sessionId, prompt: [{ type: "text", text: "write" }] });
  assert.equal(answer.stopReason, "end_turn");
  return permissionAsks.slice(before);
}

test("a tool call allowed once is asked about and written through the client", async () => {
  const asks = await toolTurn("allow_once", "a.txt");
  assert.equal(asks.length, 1);
  assert.equal(asks[0].toolCall.title, "write_file");
  assert.equal(asks[0].toolCall.kind, "edit");
  assert.deepEqual(asks[0].toolCall.rawInput, { path: "a.txt", content: "hi" });
  assert.deepEqual(asks[0].options.map((o) => o.optionId), ["allow_once", "allow_always", "reject_once", "reject_always"]);
  assert.equal(behaviour.writes.at(-1).content, "hi");
  assert.ok(behaviour.writes.at(-1).path.endsWith("a.txt"));
  const finishedCall = updatesOf(sessionId).find((u) => u.sessionUpdate === "tool_call_update" && u.toolCallId === "call_allow_once");
  assert.equal(finishedCall.status, "completed");
});

test("a rejected tool call writes nothing", async () => {
  const writes = behaviour.writes.length;
  const asks = await toolTurn("reject_once", "b.txt");
  assert.equal(asks.length, 1);
  assert.equal(behaviour.writes.length, writes);
  const result = updatesOf(sessionId).find((u) => u.sessionUpdate === "tool_call_update" && u.toolCallId === "call_reject_once");
  assert.equal(result.rawOutput, "Permission denied by user.");
});

test("allow always is remembered for the session", async () => {
  const first = await toolTurn("allow_always", "c.txt");
  assert.equal(first.length, 1);
  const second = await toolTurn("reject_once", "d.txt");
  assert.equal(second.length, 0, "the remembered answer settles the second call");
  assert.ok(behaviour.files.has(behaviour.writes.at(-1).path) && behaviour.writes.at(-1).path.endsWith("d.txt"));
});

test("read_file reads through the client", async () => {
  behaviour.files.set(join(agent.work, "notes.md"), "client text\n");
  provider.push(toolCallStream("call_read", "read_file", JSON.stringify({ path: "notes.md" })), textStream(["ok"]));
  behaviour.permission = "allow_once";
  await ctx.request(acp.methods.agent.session.prompt, { sessionId, prompt: [{ type: "text", text: "read" }] });
  assert.ok(behaviour.reads.length >= 1);
  assert.equal(behaviour.reads.at(-1).sessionId, sessionId);
  const result = updatesOf(sessionId).find((u) => u.sessionUpdate === "tool_call_update" && u.toolCallId === "call_read");
  assert.match(result.rawOutput, /client text/);
});

test("cancel mid-turn ends the turn as cancelled", async () => {
  provider.push({ first: textStream(["slow"]).split("\n\n").slice(0, 2).join("\n\n") + "\n\n", holdMs: 20000 });
  const prompt = ctx.request(acp.methods.agent.session.prompt, { sessionId, prompt: [{ type: "text", text: "wait" }] });
  while (!updatesOf(sessionId).some((u) => u.content?.text === "slow")) await new Promise((r) => setTimeout(r, 20));
  await ctx.notify(acp.methods.agent.session.cancel, { sessionId });
  const answer = await prompt;
  assert.equal(answer.stopReason, "cancelled");
});

test("session/list shows the prompted session with its title", async () => {
  const answer = await ctx.request(acp.methods.agent.session.list, {});
  const mine = answer.sessions.find((s) => s.sessionId === sessionId);
  assert.ok(mine);
  assert.equal(mine.title, "which is larger?");
  assert.match(mine.updatedAt, /\+00:00$/);
});

test("session/load replays the stored history before answering", async () => {
  const before = updates.length;
  const answer = await ctx.request(acp.methods.agent.session.load, { sessionId, cwd: agent.work, mcpServers: [] });
  assert.equal(answer.modes.currentModeId, "code");
  const replay = updates.slice(before).map((u) => u.update);
  assert.equal(replay[0].sessionUpdate, "user_message_chunk");
  assert.equal(replay[0].content.text, "which is larger?");
  assert.ok(replay.some((u) => u.sessionUpdate === "tool_call" && u.status === "in_progress"));
});

test("set_mode and set_config_option change the session", async () => {
  assert.deepEqual(await ctx.request(acp.methods.agent.session.setMode, { sessionId, modeId: "architect" }), {});
  await assert.rejects(ctx.request(acp.methods.agent.session.setMode, { sessionId, modeId: "Code" }),
    (e) => e.code === -32602 && e.data === "Invalid argument: unknown session mode: Code");
  const answer = await ctx.request(acp.methods.agent.session.setConfigOption, { sessionId, configId: "effort", value: "low" });
  assert.equal(answer.configOptions[1].currentValue, "low");
  await assert.rejects(ctx.request(acp.methods.agent.session.setConfigOption, { sessionId, configId: "temperature", value: "x" }),
    (e) => e.code === -32602 && e.data === "unknown session config option 'temperature'");
});

test("an unknown method is answered with -32601", async () => {
  await assert.rejects(ctx.request("session/fork", { sessionId, cwd: agent.work }),
    (e) => e.code === -32601 && e.message === "Method not found");
});
