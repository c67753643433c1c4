// Chat sessions through the real window's bridge: the page creates, prompts,
// answers permission requests, cancels, reopens and deletes sessions of an
// agent whose provider is a loopback server written here (OpenAI-style
// server-sent events), and receives the turn's events as a page does.
// Usage: node session_window_test.mjs PATH_TO_VELMORAN_STUDIO UI_DIST_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  eventually, invoke, openSession, parseArguments, sanitizerReports, startDriver, startHarness,
} from "./support.mjs";
import { startProvider } from "./loopback_provider.mjs";

const { binary } = parseArguments();
const connectionId = "local:scout";
let harness;
let driver;
let session;
let provider;

// ---- the provider --------------------------------------------------------------

const textReply = ({ thinking = [], answer = [] }) => ({ thinking, text: answer });
const toolCallReply = (id, name, args) => ({ toolCall: { id, name, arguments: args } });

// Nothing is left unscripted: a request without a queued reply fails loudly.
const unscripted = () => ({ status: 500, message: "no scripted reply left" });

// ---- the page --------------------------------------------------------------------

const streamEvents = ["stream:chunk", "stream:tool_call", "stream:tool_update", "stream:done",
  "permission:request"];

// Records every turn event the page receives, as a page's store would.
async function listenToTurns() {
  await session.executeScript(`
    window.__events = [];
    window.__turns = {};
    return Promise.all(arguments[0].map((name) => window.__VELMORAN__.listen(name,
      (event) => window.__events.push({ event: event.event, payload: event.payload }))));`,
  streamEvents);
}

const eventsOf = (sessionId) => session.executeScript(
  "return window.__events.filter((e) => e.payload.sessionId === arguments[0]);", sessionId);

// Starts a command without waiting for its answer; `answerOf` reads it later.
function startCall(key, command, args) {
  return session.executeScript(`
    const key = arguments[0];
    window.__turns[key] = null;
    window.__VELMORAN__.invoke(arguments[1], arguments[2]).then(
      (ok) => { window.__turns[key] = { ok: ok === undefined ? null : ok }; },
      (err) => { window.__turns[key] = { err }; });
    return true;`, key, command, args);
}

const answerOf = (key) => eventually(
  () => session.executeScript("return window.__turns[arguments[0]];", key), `${key} answers`, 60000);

const prompt = (sessionId, content, images = []) =>
  invoke(session, "send_prompt", { sessionId, content, images, connectionId });

async function newSession() {
  const created = await invoke(session, "create_session", { skills: [], connectionId });
  assert.equal(typeof created.ok?.id, "string", JSON.stringify(created));
  return created.ok.id;
}

function chunkTexts(events) {
  const texts = { thinking: "", answer: "" };
  for (const { event, payload } of events) {
    if (event === "stream:chunk") texts[payload.isThinking ? "thinking" : "answer"] += payload.text;
  }
  return texts;
}

async function openWindow() {
  session = await openSession(binary, driver.port);
  await listenToTurns();
}

before(async () => {
  provider = await startProvider(unscripted);
  harness = await startHarness();
  driver = await startDriver(harness.env());
  await openWindow();
  assert.deepEqual(await invoke(session, "set_analytics_enabled", { enabled: false }), { ok: null });
  const made = await invoke(session, "create_profile", {
    template: "general", settings: { name: "Scout", description: "", icon: "ai-brain", color: "" },
    sharedMemory: false, defaultProviderFrom: null,
  });
  assert.equal(made.ok?.id, "scout", JSON.stringify(made));
  const settings = join(harness.home.data, "dev.velmoran.studio", "profiles", "scout", "config.toml");
  assert.ok(existsSync(settings), settings);
  writeFileSync(settings, `default_provider = "local"\n\n[providers.local]\napi_base = "${provider.url}"\n`
    + 'default_model = "m1"\nmodels = ["m1"]\n', { mode: 0o600 });
});

after(async () => {
  if (session) await session.quit().catch(() => {});
  if (driver) await driver.stop();
  if (harness) await harness.stop();
  if (provider) await provider.stop();
});

// ---- the flows --------------------------------------------------------------------

test("bad arguments are refused before anything runs", async () => {
  assert.deepEqual(await invoke(session, "send_prompt", { sessionId: "s", content: "" }), {
    err: "invalid args `images` for command `send_prompt`: command send_prompt missing required key images",
  });
  assert.deepEqual(await invoke(session, "create_session", { model: null }), {
    err: "invalid args `skills` for command `create_session`: command create_session missing required key skills",
  });
  assert.deepEqual(await invoke(session, "respond_permission", { toolCallId: "c", decision: "allow" }), {
    err: "invalid args `decision` for command `respond_permission`: unknown variant `allow`, "
      + "expected one of `allow_once`, `allow_always`, `reject_once`, `reject_always`",
  });
  // The agent is not running yet, and listing does not start it.
  assert.deepEqual(await invoke(session, "list_all_sessions", { connectionId }),
    { err: { kind: "starting", message: "the agent is still starting up" } });
  assert.equal(provider.requests.length, 0);
});

test("a text turn with thinking streams its chunks, then done, then answers", async () => {
  const id = await newSession();
  provider.push(textReply({ thinking: ["let me ", "think"], answer: ["Hello", " there"] }));
  assert.deepEqual(await prompt(id, "hi"), { ok: null });
  const events = await eventsOf(id);
  assert.deepEqual(chunkTexts(events), { thinking: "let me think", answer: "Hello there" });
  assert.ok(events.slice(0, -1).every((e) => e.event === "stream:chunk"), JSON.stringify(events));
  assert.deepEqual(events.at(-1), {
    event: "stream:done", payload: { connectionId, sessionId: id, notice: null, notified: false },
  });
  const conversation = await invoke(session, "get_session_messages", { id, connectionId });
  assert.deepEqual(conversation.ok.messages.map((m) => [m.role, m.content, m.thinking]),
    // One record per block of the stored reply: its thinking, then its text.
    [["user", "hi", null], ["assistant", null, "let me think"], ["assistant", "Hello there", null]]);
});

test("10,000 chunks of one turn all reach the page before its done", async () => {
  const id = await newSession();
  const answer = Array.from({ length: 10000 }, (_, index) => `${index},`);
  provider.push(textReply({ answer }));
  assert.deepEqual(await prompt(id, "count"), { ok: null });
  const events = await eventsOf(id);
  assert.equal(events.at(-1).event, "stream:done");
  assert.ok(events.slice(0, -1).every((e) => e.event === "stream:chunk"));
  assert.equal(chunkTexts(events).answer, answer.join(""));
});

test("a tool call waits for the page's permission: allowed it runs, rejected it does not", async () => {
  const id = await newSession();
  provider.push(toolCallReply("call_w", "write_file", { path: "a.txt", content: "hi" }),
    textReply({ answer: ["written"] }));
  await startCall("allow", "send_prompt", { sessionId: id, content: "write", images: [], connectionId });
  await eventually(async () => (await eventsOf(id)).some((e) => e.event === "permission:request"),
    "the permission request arrives");
  assert.deepEqual(await invoke(session, "respond_permission",
    { toolCallId: "call_w", decision: "allow_once", connectionId }), { ok: null });
  assert.deepEqual(await answerOf("allow"), { ok: null });
  assert.deepEqual(await invoke(session, "respond_permission",
    { toolCallId: "call_w", decision: "allow_once", connectionId }),
  { err: { kind: "other", message: "no pending permission request call_w" } });

  provider.push(toolCallReply("call_r", "write_file", { path: "b.txt", content: "no" }),
    textReply({ answer: ["refused"] }));
  await startCall("reject", "send_prompt", { sessionId: id, content: "again", images: [], connectionId });
  await eventually(async () => (await eventsOf(id)).filter((e) => e.event === "permission:request").length === 2,
    "the second permission request arrives");
  assert.deepEqual(await invoke(session, "respond_permission",
    { toolCallId: "call_r", decision: "reject_once", connectionId }), { ok: null });
  assert.deepEqual(await answerOf("reject"), { ok: null });

  const work = join(harness.home.data, "dev.velmoran.studio", "profiles", "scout", "workspace");
  assert.ok(existsSync(join(work, "a.txt")), "the allowed write happened");
  assert.ok(!existsSync(join(work, "b.txt")), "the rejected write did not");
  const sequence = (await eventsOf(id)).filter((e) => e.event !== "stream:chunk")
    .map((e) => (e.event === "stream:done" ? "done" : `${e.event} ${e.payload.toolCallId}`));
  assert.equal(sequence[0], "stream:tool_call call_w", sequence.join("\n"));
  assert.ok(sequence.indexOf("permission:request call_w") > 0, sequence.join("\n"));
  assert.equal(sequence.filter((s) => s === "done").length, 2, sequence.join("\n"));
  assert.equal(sequence.at(-1), "done");
  assert.equal(sequence[sequence.indexOf("done") + 1], "stream:tool_call call_r", sequence.join("\n"));
});

test("a cancel during a tool call ends the turn with done and no notice", async () => {
  const id = await newSession();
  // Cancelled while waiting for permission, the turn asks the model nothing more.
  provider.push(toolCallReply("call_x", "write_file", { path: "x.txt", content: "x" }));
  await startCall("cancelled", "send_prompt", { sessionId: id, content: "write", images: [], connectionId });
  await eventually(async () => (await eventsOf(id)).some((e) => e.event === "permission:request"),
    "the permission request arrives");
  // The turn runs: reopening changes nothing and a second prompt is refused.
  assert.deepEqual(await invoke(session, "activate_session", { id, connectionId }), { ok: null });
  assert.deepEqual(await prompt(id, "again"), { err: { kind: "other", message:
    `session ${id} not active — call activate_session first (or a prompt is already running)` } });
  assert.deepEqual(await invoke(session, "cancel_prompt", { sessionId: id, connectionId }), { ok: null });
  assert.deepEqual(await answerOf("cancelled"), { ok: null });
  const events = await eventsOf(id);
  assert.deepEqual(events.at(-1).payload, { connectionId, sessionId: id, notice: null, notified: false });
  assert.equal(events.filter((e) => e.event === "stream:done").length, 1);
});

test("a broken image reaches the page as the provider's error, without done", async () => {
  const id = await newSession();
  provider.push({ status: 400, message: "bad image" });
  const answer = await prompt(id, "", [{ data: "!!", mimeType: "image/png" }]);
  assert.equal(answer.err?.kind, "http_error", JSON.stringify(answer));
  assert.match(answer.err.message, /bad image/);
  const sent = JSON.stringify(provider.requests.at(-1));
  assert.ok(sent.includes("data:image/png;base64,!!"), sent);
  assert.equal((await eventsOf(id)).filter((e) => e.event === "stream:done").length, 0);
});

test("deleting a session removes it from the list, once", async () => {
  const id = await newSession();
  // A session is stored with its first turn.
  provider.push(textReply({ answer: ["stored"] }));
  assert.deepEqual(await prompt(id, "store me"), { ok: null });
  const listed = async () => (await invoke(session, "list_all_sessions", { connectionId })).ok.map((s) => s.id);
  assert.ok((await listed()).includes(id));
  assert.deepEqual(await invoke(session, "delete_session", { id, connectionId }), { ok: null });
  assert.ok(!(await listed()).includes(id));
  assert.deepEqual(await invoke(session, "delete_session", { id, connectionId }),
    { err: { kind: "not_found", message: `Conversation ${id} not found` } });
});

test("after the application restarts, a reopened session has the same transcript", async () => {
  const id = await newSession();
  provider.push(textReply({ answer: ["kept ", "answer"] }));
  assert.deepEqual(await prompt(id, "remember"), { ok: null });
  const before = await invoke(session, "get_session_messages", { id, connectionId });
  assert.equal(before.ok.messages.length, 2);

  await session.quit();
  session = undefined;
  await openWindow();
  assert.deepEqual(await invoke(session, "activate_session", { id, connectionId }),
    { ok: { mode: "code", effort: "default", provider: "local" } });
  assert.deepEqual(await invoke(session, "get_session_messages", { id, connectionId }), before);
  provider.push(textReply({ answer: ["again"] }));
  assert.deepEqual(await prompt(id, "more"), { ok: null });
  assert.deepEqual(chunkTexts(await eventsOf(id)).answer, "again");
});

test("the application left no sanitizer reports", () => {
  assert.deepEqual(sanitizerReports(harness.home), []);
});
