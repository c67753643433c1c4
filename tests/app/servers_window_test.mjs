// Remote servers in the real window: a server that cannot be reached is
// refused by the connect dialog and listed nowhere; a real `velmoran serve`
// on loopback is connected through the dialog, shows online with its tools,
// is selected in the agent switcher and chats; once it is stopped, a redial
// fails and every place shows it offline. Screenshots are artefacts.
// Usage: node servers_window_test.mjs PATH_TO_VELMORAN_STUDIO UI_DIST_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { MODEL, PROVIDER, setUpLoopbackAgent, startProvider } from "./loopback_provider.mjs";
import {
  By, Key, eventually, invoke, openSession, parseArguments, saveScreenshot, startDriver,
  startHarness, closeWindowTest } from "./support.mjs";

const { binary } = parseArguments();
// The engine's executable is built beside the application's.
const ENGINE = join(dirname(binary), "velmoran");
const LISTENING = "Listening on http://";
const UNREACHABLE = "http://127.0.0.1:9";
const PAGE = "velmoran://localhost/index.html";

let harness;
let driver;
let session;
let provider;
let serve = null;
let serveRoot = null;
let serverId = null;

// ---- `velmoran serve` ------------------------------------------------------------------

// Starts `velmoran serve` on a free loopback port with the loopback provider
// as its only one; answers {child, url} once it printed where it listens.
async function startServe() {
  serveRoot = mkdtempSync(join(tmpdir(), "velmoran-serve-"));
  const config = join(serveRoot, "config.toml");
  writeFileSync(config, `default_provider = "${PROVIDER}"\n\n[providers.${PROVIDER}]\n`
    + `api_base = "${provider.url}"\ndefault_model = "${MODEL}"\nmodels = ["${MODEL}"]\n`);
  const child = spawn(ENGINE, ["serve", "--port", "0", "--config", config, "--work-dir", serveRoot,
    "--data-dir", join(serveRoot, "data")], {
    env: { ...process.env, HOME: serveRoot, ASAN_OPTIONS: "detect_leaks=0" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const address = await new Promise((resolve, reject) => {
    let buffer = "";
    child.stdout.on("data", (piece) => {
      buffer += piece;
      const newline = buffer.indexOf("\n");
      if (newline >= 0) resolve(buffer.slice(0, newline));
    });
    child.on("exit", (code) => reject(new Error(`velmoran serve exited with ${code}`)));
  });
  child.stdout.resume();
  assert.ok(address.startsWith(LISTENING), `velmoran serve printed: ${address}`);
  return { child, url: `http://${address.slice(LISTENING.length).trim()}` };
}

function stopServe() {
  const child = serve?.child;
  serve = null;
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.on("exit", () => resolve());
    child.kill("SIGTERM");
  });
}

// ---- the page --------------------------------------------------------------------------

const textOf = (selector) => session.executeScript(
  "const found = document.querySelector(arguments[0]);"
  + " return found ? found.textContent.replace(/\\s+/g, ' ').trim() : null;", selector);
const exists = (selector) => session.executeScript("return !!document.querySelector(arguments[0]);", selector);
const count = (selector) => session.executeScript(
  "return document.querySelectorAll(arguments[0]).length;", selector);

async function clickButton(text, within = "body") {
  const clicked = await session.executeScript(`
    const button = [...document.querySelectorAll(arguments[0] + ' button')]
      .find((b) => b.textContent.trim() === arguments[1] && !b.disabled && b.offsetParent !== null);
    if (!button) return false;
    button.click();
    return true;`, within, text);
  assert.ok(clicked, `a visible, enabled button "${text}" in ${within}`);
}

async function fill(selector, ...keys) {
  const field = await session.findElement(By.css(selector));
  await field.clear();
  await field.sendKeys(...keys);
}

// A fresh page at `route` (a new address is a full load: every store asks anew).
let loads = 0;
async function openPage(route, ready) {
  loads += 1;
  await session.get(`${PAGE}?load=${loads}#${route}`);
  await eventually(() => session.executeScript(
    "return document.readyState === 'complete' && !!document.querySelector(arguments[0]);", ready),
  `${route} shows`, 60000);
}

const openServersTab = (query = "") => openPage(`/settings?tab=servers${query}`, "[data-view=settings] [data-servers-tab]");

async function listServers() {
  const answer = await invoke(session, "list_servers", {});
  assert.ok("ok" in answer, JSON.stringify(answer));
  return answer.ok;
}

const dialog = "[data-connect-server-dialog]";

async function connectThroughDialog(name, url) {
  await clickButton("Connect server", "[data-servers-tab]");
  await eventually(() => exists(`${dialog} [data-field=name]`), "the connect dialog opens");
  await fill(`${dialog} [data-field=name]`, name);
  await fill(`${dialog} [data-field=url]`, url, Key.ENTER);
}

before(async () => {
  provider = await startProvider(() => ({ text: ["Hello", " from", " the", " server."], delayMs: 40 }));
  harness = await startHarness();
  driver = await startDriver(harness.env());
  session = await openSession(binary, driver.port);
  await setUpLoopbackAgent(session, provider, { name: "Scout" });
  await openPage("/", "[data-view=chat]");
});

after(async () => {
  await stopServe();
  if (serveRoot) rmSync(serveRoot, { recursive: true, force: true });
  await closeWindowTest({ session, driver, harness });
  if (provider) await provider.stop();
});

// ---- the flows --------------------------------------------------------------------------

test("a server that cannot be reached keeps the dialog open with the reason and is listed nowhere", async () => {
  await openServersTab();
  assert.match(await textOf("[data-servers-empty]"), /No servers yet/);
  await connectThroughDialog("Nowhere", UNREACHABLE);
  const reason = await eventually(async () => {
    const shown = await textOf(`${dialog} [data-dialog-error]`);
    return shown !== null && shown !== "" ? shown : null;
  }, "the dialog shows why", 60000);
  assert.notEqual(reason, "Give the server a name.");
  assert.equal(await exists(dialog), true, "the dialog stays open");
  assert.equal(await session.executeScript(
    `return document.querySelector('${dialog} [data-field=url]').value;`), UNREACHABLE);
  await saveScreenshot(session, "app_servers_unreachable.png");
  assert.deepEqual(await listServers(), []);
  assert.equal(await count("[data-server-row]"), 0);
  await clickButton("Cancel", dialog);
  await eventually(async () => !(await exists(dialog)), "the dialog closes");
});

test("a running server is connected through the dialog and shows online with its tools", async () => {
  serve = await startServe();
  await openServersTab();
  await connectThroughDialog("Lab", serve.url);
  await eventually(async () => !(await exists(dialog)), "the dialog closes once connected", 60000);
  const [stored] = await listServers();
  assert.deepEqual(stored && [stored.name, stored.url, stored.isActive], ["Lab", serve.url, false]);
  serverId = stored.id;
  assert.equal(await count(`[data-server-row][data-server-id="${serverId}"]`), 1);
  assert.equal(await textOf("[data-server-pane] h3"), "Lab");
  await eventually(async () => (await textOf("[data-server-status]")) === "Connected", "the server shows Connected");
  await eventually(async () => (await count("[data-server-tool]")) > 0, "the server's tools are listed", 60000);
  assert.match(await textOf("[data-server-tools] h4"), /^Tools \(\d+\)$/);
  await saveScreenshot(session, "app_servers_connected.png");
});

test("the server is chosen in the switcher and chats", async () => {
  assert.ok(serverId, "the server was connected");
  await openPage("/", "[data-view=chat]");
  await (await session.findElement(By.css("[data-agent-switcher]"))).click();
  const entry = await eventually(() => session.executeScript(
    "return document.querySelector(arguments[0]);", `[data-switcher-server][data-server-id="${serverId}"]`),
  "the switcher lists the server");
  // The fresh page dialed every server at start: the entry shows no status once it is online again.
  await eventually(async () => !(await exists(`[data-switcher-server][data-server-id="${serverId}"] [data-switcher-status]`)),
    "the server shows online in the switcher", 60000);
  await entry.click();
  await eventually(async () => (await textOf("[data-agent-switcher] [data-selection-name]")) === "Lab",
    "the switcher shows the server", 60000);
  assert.equal(await exists("[data-offline-notice]"), false);
  assert.ok((await listServers()).find((s) => s.id === serverId)?.isActive);

  const asked = provider.requests.length;
  const box = await eventually(() => session.executeScript(
    "return document.querySelector(\"textarea[placeholder='Ask anything…']\");"), "the prompt box");
  await box.sendKeys("Hello server", Key.ENTER);
  await eventually(async () => (await textOf("[data-message='user']"))?.includes("Hello server"),
    "the user's message shows", 60000);
  await eventually(async () => (await textOf("[data-message='assistant']"))?.includes("Hello from the server."),
    "the server's answer streams in", 60000);
  assert.ok(provider.requests.length > asked, "the server asked the provider");
  await eventually(async () => (await count("[data-message][data-streaming]")) === 0, "the turn ends", 60000);
  await saveScreenshot(session, "app_servers_chat.png");
});

test("a stopped server shows offline after a failed redial", async () => {
  assert.ok(serverId, "the server was connected");
  await stopServe();
  await openServersTab(`&server=${serverId}`);
  await eventually(async () => (await textOf("[data-server-pane] h3")) === "Lab", "the server's pane shows");
  // The fresh page dialed the selected server at start; once that dial ended
  // the button offers "Reconnect" while the app still lists the connection,
  // "Connect" once it noticed the loss.
  const redial = await eventually(() => session.executeScript(`
    return [...document.querySelectorAll('[data-server-pane] button')]
      .find((b) => ['Reconnect', 'Connect'].includes(b.textContent.trim()) && !b.disabled)
      ?.textContent.trim() ?? null;`), "an enabled redial button shows", 60000);
  await clickButton(redial, "[data-server-pane]");
  await eventually(async () => (await textOf("[data-server-status]")) === "Offline", "the server shows Offline", 60000);
  const reason = await eventually(() => textOf("[data-server-error]"), "the failed dial's reason shows");
  assert.notEqual(reason, "");
  assert.match(await textOf("[data-server-tools]"), /Shown once the server is connected\./);
  await saveScreenshot(session, "app_servers_offline_settings.png");

  await openPage("/", "[data-view=chat]");
  const notice = await eventually(async () => {
    const shown = await textOf("[data-offline-notice]");
    return shown?.includes("Lab is offline") ? shown : null;
  }, "the sidebar shows the offline notice", 60000);
  assert.match(notice, /Connect$/);
  assert.equal(await textOf("[data-agent-switcher] [data-switcher-status]"), "offline");
  await saveScreenshot(session, "app_servers_offline_sidebar.png");
});
