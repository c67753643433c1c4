// Records what the real back end answers and emits, as the front end's store
// tests replay it. Starts velmoran-studio in its test mode under a private X
// server and session bus (as the window tests do), points a profile at a
// loopback OpenAI-style provider served from this script, runs each scenario
// through the page's bridge, and writes one JSON fixture per group of
// scenarios.
//
// Usage: node tests/app/record_fixtures.mjs PATH_TO_VELMORAN_STUDIO [OUT_DIR]
//   OUT_DIR defaults to app/ui/src/testdata/recorded. A scenario whose
//   commands the back end does not offer yet is reported and skipped; its
//   fixture file is left as it is.
//
// The output is deterministic: ids (UUIDs) are numbered in order of first
// appearance, timestamps and Unix times are fixed, the scratch home and the
// loopback port are replaced, so re-recording gives a small diff.
import { mkdirSync, realpathSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, invoke, openSession, startDriver, startHarness } from "./support.mjs";
import { MODEL, PROVIDER, lastUserText, startProvider } from "./loopback_provider.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [binaryArg, outArg] = process.argv.slice(2);
if (!binaryArg) {
  console.error("usage: node record_fixtures.mjs PATH_TO_VELMORAN_STUDIO [OUT_DIR]");
  process.exit(2);
}
const binary = realpathSync(binaryArg);
const outDir = resolve(outArg ?? join(here, "..", "..", "app", "ui", "src", "testdata", "recorded"));

const EVENTS = ["stream:chunk", "stream:tool_call", "stream:tool_update", "stream:done",
  "permission:request", "embedded:ready", "sessions:changed", "project:stopped"];

// ---- the loopback provider ----------------------------------------------------------

// What the model answers, chosen by the conversation so far: the last user
// message names the scenario; a tool result already present means the second
// reply of the turn.
function replyFor(body) {
  const text = lastUserText(body);
  const hasToolResult = (body.messages ?? []).some((m) => m.role === "tool");
  if (text.includes("What is in the folder?")) {
    if (!hasToolResult) {
      return { thinking: ["The user wants the folder's", " contents; list it."],
        toolCall: { id: "call_1", name: "list_dir", arguments: JSON.stringify({ path: "." }) } };
    }
    return { thinking: ["One file is there."], text: ["The folder holds ", "one file: notes.txt."] };
  }
  if (text.includes("Count to one hundred.")) {
    // Slow enough for the cancel to land mid-stream.
    return { text: Array.from({ length: 100 }, (_, i) => `${i + 1}, `), delayMs: 100 };
  }
  return { text: ["Hello."] };
}

// ---- recording in the page -----------------------------------------------------------

// Installs the recorder once: every event of the back end, and `__record`
// for command calls, go to one ordered log.
const INSTALL = `
  const done = arguments[arguments.length - 1];
  const api = window.__VELMORAN__;
  window.__rec = { log: [], n: 0 };
  window.__record = async (cmd, args) => {
    const n = ++window.__rec.n;
    window.__rec.log.push({ call: n, cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    try {
      const ok = await api.invoke(cmd, args ?? {});
      window.__rec.log.push({ answer: n, ok: ok === undefined ? null : ok });
      return { ok };
    } catch (err) {
      window.__rec.log.push({ answer: n, err });
      return { err };
    }
  };
  Promise.all(arguments[0].map((name) => api.listen(name, (e) =>
    window.__rec.log.push({ event: e.event, payload: e.payload })))).then(() => done(true));`;

async function scenario(session, name, body, ...args) {
  await session.executeScript("window.__rec.log = []; window.__rec.n = 0;");
  const outcome = await session.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const record = window.__record;
    (async (...args) => { ${body} })(...arguments).then(
      (value) => done({ value: value ?? null, log: window.__rec.log }),
      (error) => done({ error: String(error), log: window.__rec.log }));`, ...args);
  if (outcome.error) throw new Error(`${name}: ${outcome.error}`);
  return outcome;
}

// The answers of commands the back end does not offer yet (the dispatcher's
// refusal of a command without a body).
function unavailable(log) {
  return log.filter((step) => step.err !== undefined
    && String(step.err?.message ?? step.err).includes("is not available in this version yet"));
}

// ---- normalising ---------------------------------------------------------------------

function normaliser(home, port) {
  const ids = new Map();
  const uuid = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi;
  const instant = /\b\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})/g;
  const text = (value) => value
    .replaceAll(home, "/home/test")
    .replaceAll(`127.0.0.1:${port}`, "127.0.0.1:9")
    .replace(uuid, (id) => {
      const key = id.toLowerCase();
      if (!ids.has(key)) ids.set(key, `00000000-0000-4000-8000-${String(ids.size + 1).padStart(12, "0")}`);
      return ids.get(key);
    })
    .replace(instant, "2026-01-01T00:00:00+00:00");
  const UNIX_TIME_KEYS = new Set(["createdAt", "lastOpenedAt", "modifiedMs"]);
  const walk = (value, key) => {
    if (typeof value === "string") return text(value);
    if (typeof value === "number" && UNIX_TIME_KEYS.has(key)) return 1767225600;
    if (Array.isArray(value)) return value.map((item) => walk(item));
    if (value && typeof value === "object") {
      return Object.fromEntries(Object.entries(value).map(([k, v]) => [text(k), walk(v, k)]));
    }
    return value;
  };
  return walk;
}

function writeFixture(name, fixture) {
  mkdirSync(outDir, { recursive: true });
  const path = join(outDir, name);
  writeFileSync(path, `${JSON.stringify(fixture, null, 2)}\n`);
  console.log(`wrote ${path}`);
}

// ---- scenarios -----------------------------------------------------------------------

const STARTUP = `
  const [folder] = args;
  const profiles = (await record('list_profiles')).ok;
  await record('list_profile_templates');
  const active = profiles.find((p) => p.isActive);
  await record('get_onboarding_state');
  await record('list_connections');
  await record('get_connection_work_dir', { connectionId: active.embeddedConnectionId });
  await record('list_servers');
  await record('list_known_providers');
  await record('list_projects', { profileId: active.id });
  const added = (await record('add_project', { profileId: active.id, name: null, path: folder })).ok;
  await record('open_project', { id: added.id });
  // "embedded:ready" follows once the project's agent is up.
  for (let i = 0; i < 200 && !window.__rec.log.some((s) => s.event === 'embedded:ready'); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await record('list_connections');
  await record('list_projects', { profileId: active.id });
  return active.embeddedConnectionId;`;

const SETUP_PROVIDER = `
  const [apiBase] = args;
  await record('save_provider', { name: '${PROVIDER}', input: { kind: 'openai_compatible', apiBase,
    defaultModel: '${MODEL}', models: ['${MODEL}'], envVar: null, apiKey: 'loopback-key', clearApiKey: false,
    timeoutSecs: null, maxTokens: null, contextWindow: null, replayThinking: false, effort: 'default' } });
  await record('save_general_settings', { profileId: null, settings: { defaultProvider: '${PROVIDER}',
    maxIterations: 10, allowShell: false, alwaysAllowedTools: [], defaultSkills: [] } });
  await record('restart_agent', { profileId: null });`;

// A turn of the store's own calls, in the store's argument shapes.
const CHAT = `
  const [connectionId] = args;
  const created = (await record('create_session', { model: '${MODEL}', skills: [], mode: 'code', effort: null,
    connectionId })).ok;
  const id = created.id;
  await record('get_session_messages', { id, connectionId });
  const answered = window.__VELMORAN__.listen('permission:request', (e) => {
    if (e.payload.sessionId === id) {
      record('respond_permission', { toolCallId: e.payload.toolCallId, decision: 'allow_once', connectionId });
    }
  });
  await answered;
  await record('send_prompt', { sessionId: id, content: 'What is in the folder?', images: [], connectionId });
  await record('get_session_messages', { id, connectionId });`;

const CANCEL = `
  const [connectionId] = args;
  const created = (await record('create_session', { model: '${MODEL}', skills: [], mode: 'code', effort: null,
    connectionId })).ok;
  const id = created.id;
  await record('get_session_messages', { id, connectionId });
  let cancelled = false;
  await window.__VELMORAN__.listen('stream:chunk', (e) => {
    if (e.payload.sessionId !== id || cancelled) return;
    cancelled = true;
    record('cancel_prompt', { sessionId: id, connectionId });
  });
  await record('send_prompt', { sessionId: id, content: 'Count to one hundred.', images: [], connectionId });
  await record('get_session_messages', { id, connectionId });`;

async function main() {
  // Every reply reports the same token usage, so the context figures are fixed.
  const provider = await startProvider((body) => ({ usage: { prompt: 700, completion: 112 }, ...replyFor(body) }));
  const harness = await startHarness();
  const driver = await startDriver(harness.env());
  let session;
  try {
    session = await openSession(binary, driver.port);
    await session.executeAsyncScript(INSTALL, EVENTS);
    // A fixed name (the home is fresh each run) keeps re-recordings identical.
    const folder = join(harness.home.root, "project-notes");
    mkdirSync(folder);
    writeFileSync(join(folder, "notes.txt"), "hi\n");

    // A fresh data folder has no agent: make one and select it, as
    // onboarding would.
    const made = await invoke(session, "create_profile", {
      template: "general", settings: { name: "Recorder", description: "", icon: "ai-brain", color: "" },
      sharedMemory: false, defaultProviderFrom: null,
    });
    if (!made.ok) throw new Error(`create_profile: ${JSON.stringify(made)}`);
    // Its agent starts on the loopback provider (the seeded ones need keys).
    writeFileSync(join(harness.home.data, "dev.velmoran.studio", "profiles", made.ok.id, "config.toml"),
      `default_provider = "${PROVIDER}"\n\n[providers.${PROVIDER}]\n`
      + `api_base = "http://127.0.0.1:${provider.port}/v1"\n`
      + `default_model = "${MODEL}"\nmodels = ["${MODEL}"]\n`, { mode: 0o600 });
    // The chat lists the agent's own work folder.
    writeFileSync(join(harness.home.data, "dev.velmoran.studio", "profiles", made.ok.id, "workspace",
      "notes.txt"), "hi\n");
    await invoke(session, "set_active_profile", { id: made.ok.id });

    // The active agent is up once the page lists its connection.
    await eventually(async () => {
      const listed = await session.executeAsyncScript(`const done = arguments[arguments.length - 1];
        window.__VELMORAN__.invoke('list_connections', {}).then(done, () => done([]));`);
      return listed.length > 0;
    }, "the active agent is up", 60000);

    const startup = await scenario(session, "startup", STARTUP, folder);
    const connectionId = startup.value;
    // Each file numbers its own ids, so one scenario's change leaves the other file alone.
    writeFixture("startup.json", normaliser(harness.home.root, provider.port)({
      comment: "Recorded by tests/app/record_fixtures.mjs; do not edit by hand.",
      connectionId,
      scenarios: { startup: startup.log },
    }));

    const setup = await scenario(session, "provider", SETUP_PROVIDER, `http://127.0.0.1:${provider.port}/v1`);
    const missing = unavailable(setup.log);
    if (missing.length > 0) {
      console.log("skipped the chat scenarios: the back end does not offer",
        [...new Set(missing.map((step) => setup.log.find((s) => s.call === step.answer)?.cmd))].join(", "));
      return;
    }
    const chat = await scenario(session, "chat", CHAT, connectionId);
    const cancel = await scenario(session, "cancel", CANCEL, connectionId);
    const skipped = [...unavailable(chat.log), ...unavailable(cancel.log)];
    if (skipped.length > 0) {
      console.log("skipped chat.json: some session commands are not available yet");
      return;
    }
    writeFixture("chat.json", normaliser(harness.home.root, provider.port)({
      comment: "Recorded by tests/app/record_fixtures.mjs; do not edit by hand.",
      connectionId,
      scenarios: { chat: chat.log, cancel: cancel.log },
    }));
  } finally {
    if (session) await session.quit().catch(() => {});
    await driver.stop();
    await harness.stop();
    await provider.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
