// The real window, driven by WebKitWebDriver: the page under its content
// security policy, command calls through the bridge, events, the capability,
// bad input, the navigation lock and the dialog and opener plugins.
// Usage: node window_test.mjs PATH_TO_VELMORAN_STUDIO UI_DIST_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  eventually, invoke, openSession, openedUrls, parseArguments, postRaw, sanitizerReports,
  saveScreenshot, scriptFiles, sha256Base64, sleep, startDriver, startHarness, startNotificationDaemon,
} from "./support.mjs";

const { binary, uiDist, notificationDaemon } = parseArguments();
// The entry page, with whatever route the front end keeps after "#".
const appPage = /^velmoran:\/\/localhost\/index\.html(#.*)?$/;
let harness;
let driver;
let session;
let notifications;

before(async () => {
  harness = await startHarness();
  if (notificationDaemon) {
    notifications = await startNotificationDaemon(notificationDaemon, harness.env(),
      join(harness.home.root, "notifications.jsonl"));
  }
  driver = await startDriver(harness.env());
  session = await openSession(binary, driver.port);
});

after(async () => {
  if (session) await session.quit().catch(() => {});
  if (driver) await driver.stop();
  if (notifications) await notifications.stop();
  if (harness) await harness.stop();
});

test("the window shows the page from the application's own scheme", async () => {
  assert.equal(await session.getTitle(), "Velmoran Studio");
  assert.match(await session.getCurrentUrl(), appPage);
  // The front end's own module scripts ran and mounted into #app (which holds
  // static markup of the first frame until then; Vue marks what it mounted).
  await eventually(() => session.executeScript(
    "const app = document.getElementById('app'); return !!app && app.hasAttribute('data-v-app');"),
    "the front end mounted into #app");
  assert.deepEqual(await invoke(session, "plugin:window|title"), { ok: "Velmoran Studio" });
  assert.deepEqual(await invoke(session, "plugin:window|inner_size"),
    { ok: { width: 1200, height: 800 } });
  assert.deepEqual(await invoke(session, "plugin:app|version"), { ok: "0.8.0" });
  await saveScreenshot(session, "app_window_start.png");
});

test("a script that is not compiled in does not run under the page's policy", async () => {
  const outcome = await session.executeScript(`
    return new Promise((resolve) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (event) =>
        violations.push({ directive: event.effectiveDirective, policy: event.originalPolicy }));
      const script = document.createElement('script');
      script.textContent = 'window.__injected = true;';
      document.head.appendChild(script);
      setTimeout(() => resolve({ ran: window.__injected === true, violations }), 300);
    });`);
  assert.equal(outcome.ran, false);
  assert.equal(outcome.violations.length, 1);
  assert.equal(outcome.violations[0].directive, "script-src-elem");
  const policy = outcome.violations[0].policy;
  assert.match(policy, /^default-src 'self'; script-src 'self'/);
  const scripts = scriptFiles(uiDist);
  assert.ok(scripts.length > 0, "the front end has scripts");
  for (const script of scripts) {
    assert.ok(policy.includes(`'sha256-${sha256Base64(script.bytes)}'`), `the policy lists ${script.path}`);
  }
  assert.ok(policy.endsWith(
    "; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src ipc: http://ipc.localhost"));
});

test("a command call goes to the back end and its answer comes back", async () => {
  assert.deepEqual(await invoke(session, "set_analytics_enabled", { enabled: false }), { ok: null });
  assert.deepEqual(await invoke(session, "get_analytics_enabled"), { ok: false });
  assert.deepEqual(await invoke(session, "set_analytics_enabled", { enabled: true }), { ok: null });
  assert.deepEqual(await invoke(session, "get_analytics_enabled"), { ok: true });
});

test("10,000 events emitted on another thread arrive in order", async () => {
  const outcome = await session.executeScript(`
    const api = window.__VELMORAN__;
    const received = [];
    return api.listen('test:tick', (event) => received.push(event)).then((unlisten) =>
      api.invoke('plugin:test|emit_events', { event: 'test:tick', count: 10000 }).then(() =>
        new Promise((resolve) => {
          const check = () => {
            if (received.length < 10000) return setTimeout(check, 10);
            unlisten();
            let inOrder = true;
            for (let i = 0; i < received.length; i++) {
              if (received[i].payload !== i || received[i].event !== 'test:tick') inOrder = false;
              if (i > 0 && received[i].id <= received[i - 1].id) inOrder = false;
            }
            resolve({ count: received.length, inOrder });
          };
          check();
        })));`);
  assert.deepEqual(outcome, { count: 10000, inOrder: true });
});

test("the page's emit reaches its listeners, and once fires once", async () => {
  const outcome = await session.executeScript(`
    const api = window.__VELMORAN__;
    const seen = [];
    return Promise.all([
      api.listen('page:said', (event) => seen.push(['listen', event.payload])),
      api.once('page:said', (event) => seen.push(['once', event.payload])),
    ]).then(() => api.emit('page:said', { n: 1 }))
      .then(() => api.emitTo('main', 'page:said', { n: 2 }))
      .then(() => api.emitTo('elsewhere', 'page:said', { n: 3 }))
      .then(() => new Promise((resolve) => setTimeout(() => resolve(seen), 300)));`);
  assert.deepEqual(outcome, [["listen", { n: 1 }], ["once", { n: 1 }], ["listen", { n: 2 }]]);
  assert.deepEqual(await invoke(session, "plugin:event|emit", { event: "bad name!" }),
    { err: "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`." });
});

test("plugin commands outside the capability are refused", async () => {
  for (const command of ["plugin:window|close", "plugin:fs|read_file", "plugin:shell|execute"]) {
    assert.deepEqual(await invoke(session, command, {}), { err: `Command ${command} not allowed by ACL` });
  }
  // Allowed: with no update feed compiled in, the check finds nothing.
  assert.deepEqual(await invoke(session, "plugin:updater|check"), { ok: null });
  // Allowed but not offered (the page downloads and installs in one step):
  // not found, not refused.
  assert.deepEqual(await invoke(session, "plugin:updater|download"),
    { err: "Command plugin:updater|download not found" });
});

test("bad input through the bridge is answered with a clear error and the app keeps running", async () => {
  const reply = (text) => postRaw(session, text).then((answer) => JSON.parse(answer));
  assert.deepEqual(await reply("not json"),
    { err: "malformed IPC message: expected ident at line 1 column 2" });
  assert.deepEqual(await reply("[1]"), { err: "malformed IPC message: expected a JSON object" });
  assert.deepEqual(await reply('{"args":{}}'), { err: "malformed IPC message: missing field `cmd`" });
  assert.deepEqual(await reply('{"cmd":"get_analytics_enabled","args":5}'),
    { err: "invalid args for command `get_analytics_enabled`: expected a JSON object, found integer `5`" });
  assert.deepEqual(await reply('{"cmd":"get_analytics_enabled","args":"x"}'),
    { err: 'invalid args for command `get_analytics_enabled`: expected a JSON object, found string "x"' });
  assert.deepEqual(JSON.parse(await postRaw(session, { cmd: "get_analytics_enabled" })),
    { err: "malformed IPC message: expected the JSON text of a call" });
  assert.deepEqual(await invoke(session, "no_such_command"), { err: "Command no_such_command not found" });
  assert.deepEqual(await invoke(session, "list_server"), { err: "Command list_server not found" });
  assert.deepEqual(await invoke(session, "GET_ANALYTICS_ENABLED"),
    { err: "Command GET_ANALYTICS_ENABLED not found" });
  assert.deepEqual(await invoke(session, "set_analytics_enabled", {}), {
    err: "invalid args `enabled` for command `set_analytics_enabled`: command set_analytics_enabled missing required key enabled",
  });
  assert.deepEqual(await invoke(session, "set_analytics_enabled", { enabled: "yes" }), {
    err: 'invalid args `enabled` for command `set_analytics_enabled`: invalid type: string "yes", expected a boolean',
  });
  // Still answering.
  assert.deepEqual(await invoke(session, "get_analytics_enabled"), { ok: true });
});

test("every command of the table answers, and reads its arguments by their types", async () => {
  // A fresh data folder has no servers; an unknown one answers an error object.
  assert.deepEqual(await invoke(session, "list_servers"), { ok: [] });
  assert.deepEqual(await invoke(session, "connect_server", { id: "s1" }), {
    err: { kind: "not_found", message: "server 's1' not found" },
  });
  // A fresh data folder has no agent; one made through the bridge is listed.
  assert.deepEqual(await invoke(session, "list_profiles"), { ok: [] });
  const made = await invoke(session, "create_profile", {
    template: "general", settings: { name: " Scout ", description: "", icon: "ai-brain", color: "" },
    sharedMemory: false, defaultProviderFrom: null,
  });
  assert.equal(made.ok.id, "scout");
  assert.equal(made.ok.name, "Scout");
  assert.equal(made.ok.isActive, false);
  assert.deepEqual((await invoke(session, "list_profiles")).ok.map((profile) => profile.id), ["scout"]);
  assert.deepEqual(await invoke(session, "create_profile", {
    template: "general", settings: { name: "  ", description: "", icon: "", color: "" },
    sharedMemory: false, defaultProviderFrom: null,
  }), { err: { kind: "invalid", message: "the agent needs a name" } });
  assert.deepEqual(await invoke(session, "save_notification_settings",
    { settings: { turnFinished: false, approvalNeeded: true, other: 1 } }), { ok: null });
  assert.deepEqual(await invoke(session, "get_notification_settings"),
    { ok: { turnFinished: false, approvalNeeded: true } });
  // The commands that cannot fail answer values.
  assert.deepEqual(await invoke(session, "list_connections"), { ok: [] });
  // A per-connection command answers from its task: with no agent and no
  // server there is nothing to resolve, and a server id is never dialed.
  assert.deepEqual(await invoke(session, "get_connection_work_dir", {}), {
    err: { kind: "not_found", message: "there's no agent yet" },
  });
  assert.deepEqual(await invoke(session, "get_connection_work_dir", { connectionId: "remote:s1" }), {
    err: { kind: "not_found", message: "connection 'remote:s1' not found or offline" },
  });
  assert.deepEqual(await invoke(session, "list_profile_templates"), {
    ok: [{ id: "general", name: "General", description: "A general-purpose assistant.", icon: "ai-brain" }],
  });
  const known = await invoke(session, "list_known_providers");
  assert.ok(Array.isArray(known.ok) && known.ok.length > 0, JSON.stringify(known));
  assert.deepEqual(await invoke(session, "track_view_opened", { view: "files" }), { ok: null });
  // Enumerations and records are read strictly, before the command runs.
  assert.deepEqual(await invoke(session, "track_view_opened", { view: "Files" }), {
    err: "invalid args `view` for command `track_view_opened`: unknown variant `Files`, expected one of `settings`, `agent_settings`, `files`",
  });
  assert.deepEqual(await invoke(session, "save_notification_settings", { settings: { turnFinished: true } }), {
    err: "invalid args `settings` for command `save_notification_settings`: missing field `approvalNeeded`",
  });
  const duplicate = '{"cmd":"save_notification_settings","args":{"settings":' +
    '{"turnFinished":true,"turnFinished":false,"approvalNeeded":true}}}';
  assert.deepEqual(JSON.parse(await postRaw(session, duplicate)), {
    err: "invalid args `settings` for command `save_notification_settings`: duplicate field `turnFinished`",
  });
  // Feedback is checked before anything is sent.
  assert.deepEqual(await invoke(session, "send_feedback", { kind: "idea", message: "  \n " }), {
    err: { kind: "invalid", message: "Feedback message is empty." },
  });
});

test("a 10 MB argument passes the bridge intact", async () => {
  const outcome = await session.executeScript(`
    const unit = 'velmoran ✓ \\u00e9\\u4e2d\\ud83d\\ude00 "quoted" \\\\ line\\n';
    let text = '';
    while (text.length < 10 * 1024 * 1024) text += unit;
    return window.__VELMORAN__.invoke('plugin:test|echo', { text, after: 1 }).then((echo) => ({
      length: text.length, same: echo.text === text, keys: Object.keys(echo) }));`);
  assert.ok(outcome.length >= 10 * 1024 * 1024);
  assert.deepEqual({ same: outcome.same, keys: outcome.keys }, { same: true, keys: ["text", "after"] });
});

test("the main frame never leaves the application", async () => {
  const page = await session.getCurrentUrl();
  assert.match(page, appPage);
  const stays = async (what) => {
    await sleep(500);
    assert.equal(await session.getCurrentUrl(), page, what);
  };
  // Navigations a script starts are refused, whatever the scheme.
  for (const url of ["https://example.invalid/script", "file:///etc/hostname",
    "data:text/html,<p>x</p>", "about:blank"]) {
    await session.executeScript("window.location.href = arguments[0];", url);
    await stays(url);
  }
  assert.deepEqual(openedUrls(harness.home), []);

  // A person's click on a web link opens it outside; the page stays.
  const click = async (href, target) => {
    await session.executeScript(`
      const link = document.createElement('a');
      link.id = 'test-link'; link.href = arguments[0]; link.textContent = 'link';
      if (arguments[1]) link.target = arguments[1];
      link.style = 'position:fixed;top:10px;left:10px;z-index:99999;font-size:40px';
      document.body.appendChild(link);`, href, target);
    await session.findElement({ id: "test-link" }).click();
    await session.executeScript("document.getElementById('test-link').remove();");
  };
  await click("https://example.invalid/plain-click", "");
  await click("https://example.invalid/blank-click", "_blank");
  await click("file:///etc/hostname", "_blank");
  await click("file:///etc/hostname", "");
  await eventually(() => openedUrls(harness.home).length >= 2, "both web links were opened outside");
  await stays("after the clicks");
  await sleep(500);
  assert.deepEqual(openedUrls(harness.home).sort(),
    ["https://example.invalid/blank-click", "https://example.invalid/plain-click"]);
});

// Without a file manager on the bus, revealing a file opens its folder (the
// fake desktop handler gets local folders as paths).
test("the opener opens web URLs and reveals files, and refuses other schemes", async () => {
  const before = openedUrls(harness.home).length;
  assert.deepEqual(await invoke(session, "plugin:opener|open_url", { url: "mailto:someone@example.invalid" }),
    { ok: null });
  assert.deepEqual(await invoke(session, "plugin:opener|open_url", { url: "file:///etc/passwd" }),
    { err: "Not allowed to open url file:///etc/passwd" });
  const folder = join(harness.home.root, "reveal me");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "note.txt"), "x");
  assert.deepEqual(await invoke(session, "plugin:opener|reveal_item_in_dir", { path: join(folder, "note.txt") }),
    { ok: null });
  await eventually(() => openedUrls(harness.home).length >= before + 2, "both were handed to the desktop");
  assert.deepEqual(openedUrls(harness.home).slice(before),
    ["mailto:someone@example.invalid", folder]);
});

test("alert and confirm are native message boxes", async () => {
  assert.deepEqual(await invoke(session, "plugin:test|answer_dialog", { button: "Ok" }),
    { err: "no dialog is open" });
  for (const [button, expected] of [["Ok", true], ["Cancel", false]]) {
    await session.executeScript(
      "window.__answer = undefined; window.confirm('Proceed?').then((a) => { window.__answer = a; });");
    await eventually(async () => (await invoke(session, "plugin:test|answer_dialog", { button })).ok === null,
      "the message box is open");
    await eventually(() => session.executeScript("return window.__answer !== undefined;"), "confirm resolved");
    assert.equal(await session.executeScript("return window.__answer;"), expected);
  }
  const message = session.executeScript(
    "return window.__VELMORAN__.invoke('plugin:dialog|message', { message: 'Really?', buttons: 'YesNo' });");
  await eventually(async () => (await invoke(session, "plugin:test|answer_dialog", { button: "No" })).ok === null,
    "the question is open");
  assert.equal(await message, "No");
});

test("the folder picker and the save dialog answer with the chosen path, or null", async () => {
  const folder = join(harness.home.root, "picked folder");
  mkdirSync(folder, { recursive: true });
  const answer = async (request, button, path) => {
    const pending = session.executeScript(
      "return window.__VELMORAN__.invoke(arguments[0], arguments[1]);", ...request);
    await eventually(async () =>
      (await invoke(session, "plugin:test|answer_dialog", { button, path })).ok === null, `${request[0]} is open`);
    return pending;
  };
  assert.equal(await answer(["plugin:dialog|open", { directory: true, title: "Choose a folder" }], "Ok", folder),
    folder);
  assert.equal(await answer(["plugin:dialog|open", { directory: true }], "Cancel"), null);
  const target = join(folder, "notes.md");
  assert.equal(await answer(["plugin:dialog|save", { defaultPath: target }], "Ok", target), target);
});

test("notifications reach the desktop's notification service", { skip: !notificationDaemon }, async () => {
  assert.equal(await session.executeScript("return Notification.permission;"), "granted");
  await session.executeScript("new Notification('Turn finished', { body: 'The agent answered.' });");
  await eventually(() => notifications.notifications().length === 1, "the page's notification is shown");
  assert.deepEqual(await invoke(session, "plugin:notification|notify",
    { options: { title: "Approval needed", body: "read_file wants to run" } }), { ok: null });
  await eventually(() => notifications.notifications().length === 2, "the command's notification is shown");
  assert.deepEqual(notifications.notifications().map((n) => [n.app, n.summary, n.body]), [
    ["Velmoran Studio", "Turn finished", "The agent answered."],
    ["Velmoran Studio", "Approval needed", "read_file wants to run"],
  ]);
});

test("the window plugin reports and changes the window's state", async () => {
  assert.deepEqual(await invoke(session, "plugin:window|is_visible"), { ok: true });
  assert.deepEqual(await invoke(session, "plugin:window|show"), { ok: null });
  assert.deepEqual(await invoke(session, "plugin:window|unminimize"), { ok: null });
  assert.deepEqual(await invoke(session, "plugin:window|set_focus"), { ok: null });
});

test("ending the session ends the application cleanly", async () => {
  await session.quit();
  session = undefined;
  await sleep(1000);
  assert.deepEqual(sanitizerReports(harness.home), []);
});
