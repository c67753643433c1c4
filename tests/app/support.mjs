// What the window tests share: a private X server and session bus for each
// test file, WebKitWebDriver driving velmoran-studio in test mode, fake
// desktop handlers that record what the application opens outside, and the
// sanitizer reports the application leaves behind.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync,
  writeFileSync, chmodSync,
} from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "..", "package.json"));
const webdriver = require("selenium-webdriver");
const { Builder } = webdriver;
// For the tests that use the page like a person: elements, keys, pointer actions.
export const { By, Key } = webdriver;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function eventually(condition, what, limitMs = 30000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}`);
    await sleep(50);
  }
}

export function parseArguments() {
  const [binary, uiDist, notificationDaemon] = process.argv.slice(2);
  if (!binary || !uiDist) {
    throw new Error("usage: node <test>.mjs VELMORAN_STUDIO UI_DIST_DIR [FAKE_NOTIFICATION_DAEMON]");
  }
  return { binary: realpathSync(binary), uiDist, notificationDaemon };
}

// ---- processes ------------------------------------------------------------

function lines(stream, onLine) {
  let buffer = "";
  stream.on("data", (chunk) => {
    buffer += chunk;
    let newline;
    while ((newline = buffer.indexOf("\n")) >= 0) {
      onLine(buffer.slice(0, newline));
      buffer = buffer.slice(newline + 1);
    }
  });
}

function stopProcess(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.on("exit", () => resolve());
  });
}

// Xvfb on a display number it picks itself (-displayfd).
export async function startDisplay() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  xvfb.stderr.resume();
  const display = await new Promise((resolve, reject) => {
    lines(xvfb.stdio[3], (line) => resolve(`:${line.trim()}`));
    xvfb.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => stopProcess(xvfb) };
}

// A private session bus; everything the tests start talks to it only.
export async function startSessionBus() {
  const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"],
    { stdio: ["ignore", "pipe", "pipe"] });
  daemon.stderr.resume();
  const address = await new Promise((resolve, reject) => {
    lines(daemon.stdout, (line) => resolve(line.trim()));
    daemon.on("exit", (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  });
  return { address, stop: () => stopProcess(daemon) };
}

// The stand-in notification service on the private bus; `notifications()`
// reads back what it was asked to show ({app, summary, body, icon, id,
// actions}); `invokeAction(id, action)` reports that the user chose an
// action of notification `id` ("default": a click on it), and resolves once
// the service has sent that.
export async function startNotificationDaemon(program, env, logFile) {
  const daemon = spawn(program, [logFile], { env, stdio: ["pipe", "pipe", "inherit"] });
  const invoked = [];
  await new Promise((resolve, reject) => {
    lines(daemon.stdout, (line) => {
      if (line === "ready") resolve();
      const done = /^invoked (\d+)$/.exec(line);
      if (done) invoked.shift()?.(Number(done[1]));
    });
    daemon.on("exit", (code) => reject(new Error(`the notification daemon exited with ${code}`)));
  });
  return {
    notifications: () => (existsSync(logFile)
      ? readFileSync(logFile, "utf8").split("\n").filter((l) => l !== "").map((l) => JSON.parse(l))
      : []),
    invokeAction: (id, action) => new Promise((resolve) => {
      invoked.push(resolve);
      daemon.stdin.write(`invoke ${id} ${action}\n`);
    }),
    stop: () => {
      daemon.stdin.end();
      return stopProcess(daemon);
    },
  };
}

export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export function portIsOpen(port) {
  return new Promise((resolve) => {
    const socket = connect({ port, host: "127.0.0.1" });
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

// ---- the environment the application runs in --------------------------------

// A scratch home with fake desktop handlers: every URL the application hands
// to the desktop (http, https, mailto, tel, folders) is appended to
// `openedLog` instead of starting a browser or file manager.
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), "velmoran-studio-test-"));
  const data = join(root, "data");
  const config = join(root, "config");
  const cache = join(root, "cache");
  const sanitizer = join(root, "sanitizer");
  for (const dir of [data, config, cache, sanitizer, join(data, "applications")]) {
    mkdirSync(dir, { recursive: true });
  }
  const openedLog = join(root, "opened.log");
  const recorder = join(root, "record-opened.sh");
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`);
  chmodSync(recorder, 0o755);
  const types = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
    "x-scheme-handler/tel", "inode/directory"];
  writeFileSync(join(data, "applications", "velmoran-test-opener.desktop"), [
    "[Desktop Entry]", "Type=Application", "Name=Test opener", `Exec=${recorder} %u`,
    `MimeType=${types.join(";")};`, "NoDisplay=true", "",
  ].join("\n"));
  writeFileSync(join(config, "mimeapps.list"),
    ["[Default Applications]", ...types.map((t) => `${t}=velmoran-test-opener.desktop`), ""].join("\n"));
  return { root, data, config, cache, sanitizer, openedLog };
}

export function openedUrls(home) {
  return existsSync(home.openedLog)
    ? readFileSync(home.openedLog, "utf8").split("\n").filter((line) => line !== "")
    : [];
}

export function appEnvironment(home, { display, bus, testMode = true, extra = {} }) {
  const env = { ...process.env };
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
    "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "VELMORAN_STUDIO_TEST_MODE"]) {
    delete env[name];
  }
  Object.assign(env, {
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: bus,
    NO_AT_BRIDGE: "1",
    GDK_BACKEND: "x11",
    HOME: home.root,
    XDG_DATA_HOME: home.data,
    XDG_CONFIG_HOME: home.config,
    XDG_CACHE_HOME: home.cache,
    // Only the application is instrumented; the reports go to files, not
    // to the driver's output. GLib's slice allocator would hide leaks, and
    // Debian's libraries need the slow unwinder to show their frames.
    G_SLICE: "always-malloc",
    ASAN_OPTIONS: `log_path=${join(home.sanitizer, "asan")}:fast_unwind_on_malloc=0:detect_leaks=1`,
    LSAN_OPTIONS: `suppressions=${join(here, "lsan.supp")}:print_suppressions=0`,
    UBSAN_OPTIONS: `log_path=${join(home.sanitizer, "ubsan")}:print_stacktrace=1`,
    ...extra,
  });
  if (testMode) env.VELMORAN_STUDIO_TEST_MODE = "1";
  return env;
}

// The reports the sanitizers wrote (one file per process that found something).
export function sanitizerReports(home) {
  return readdirSync(home.sanitizer).map((name) => readFileSync(join(home.sanitizer, name), "utf8"));
}

// Ends a window test's set-up: the browser session, the driver, then `others`
// (each with a stop()), then the display and bus; fails when the application
// left sanitizer reports. Parts not started yet are skipped.
export async function closeWindowTest({ session, driver, harness }, ...others) {
  if (session) await session.quit().catch(() => {});
  if (driver) await driver.stop();
  for (const other of others) if (other) await other.stop();
  if (!harness) return;
  const reports = sanitizerReports(harness.home);
  await harness.stop();
  assert.deepEqual(reports, []);
}

// ---- the driver ------------------------------------------------------------------

export async function startDriver(env) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  driver.stdout.on("data", (d) => (output += d));
  driver.stderr.on("data", (d) => (output += d));
  await eventually(() => portIsOpen(port), "WebKitWebDriver listens", 20000);
  return { port, process: driver, output: () => output, stop: () => stopProcess(driver) };
}

// A WebDriver session on velmoran-studio, once its page has the bridge.
export async function openSession(binary, driverPort) {
  const session = await new Builder()
    .usingServer(`http://127.0.0.1:${driverPort}`)
    .withCapabilities({
      browserName: "velmoran-studio",
      "webkitgtk:browserOptions": { binary, args: [] },
    })
    .build();
  await eventually(() => session.executeScript(
    "return document.readyState === 'complete' && !!window.__VELMORAN__"), "the page has loaded", 60000);
  return session;
}

// Loads the page again (the stores start afresh), at `route` (the part
// after "#") when given, and waits until `ready`, a script's condition,
// holds. Scripts fail while the old page goes away.
export async function reloadPage(session, { route = null, ready = "return !!window.__VELMORAN__;",
  limitMs = 60000 } = {}) {
  if (route !== null) await session.executeScript("history.replaceState(null, '', '#' + arguments[0]);", route);
  await session.navigate().refresh();
  await eventually(async () => {
    try {
      return await session.executeScript(`if (document.readyState !== 'complete') return false; ${ready}`);
    } catch {
      return false;
    }
  }, "the page has loaded again", limitMs);
}

// Runs a command through the page's bridge and returns {ok} or {err}.
export function invoke(session, command, args) {
  return session.executeScript(
    `return window.__VELMORAN__.invoke(arguments[0], arguments[1])
       .then((ok) => ({ ok: ok === undefined ? null : ok }), (err) => ({ err }));`,
    command, args);
}

// Posts a raw message text (or any value) to the handler and returns the
// reply as the page receives it.
export function postRaw(session, message) {
  return session.executeScript(
    "return window.webkit.messageHandlers.velmoran.postMessage(arguments[0]);", message);
}

// ---- the processes of the application ---------------------------------------------

function readStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { state: rest[0], parent: Number(rest[1]), start: rest[19] };
  } catch {
    return null;
  }
}

// The running processes of `binary` below `ancestor` (a test's own driver),
// so that tests running side by side never touch each other's instances.
export function processesRunning(binary, ancestor) {
  return descendants(ancestor).map((p) => p.pid).filter((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === binary && isRunning(pid);
    } catch {
      return false;  // gone, or not ours to read
    }
  });
}

// Every process below `pid`, with its start time so a reused pid is not
// mistaken for it later.
export function descendants(pid) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readStat(name);
    if (!stat) continue;
    if (!children.has(stat.parent)) children.set(stat.parent, []);
    children.get(stat.parent).push({ pid: Number(name), start: stat.start });
  }
  const found = [];
  const queue = [pid];
  while (queue.length) {
    for (const child of children.get(queue.shift()) ?? []) {
      found.push(child);
      queue.push(child.pid);
    }
  }
  return found;
}

// Gone, or a zombie nobody has reaped yet: either way it no longer runs.
export function isRunning(pid, start = undefined) {
  const stat = readStat(pid);
  if (!stat || stat.state === "Z") return false;
  return start === undefined || stat.start === start;
}

export function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ").trim();
  } catch {
    return "";
  }
}

// Top-level X windows whose name is `title`.
export function windowsTitled(display, title) {
  const result = spawnSync("xwininfo", ["-root", "-children", "-display", display], { encoding: "utf8" });
  return (result.stdout ?? "").split("\n").filter((line) => line.includes(`"${title}"`)).length;
}

export function sha256Base64(bytes) {
  return createHash("sha256").update(bytes).digest("base64");
}

export function scriptFiles(uiDist) {
  const files = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.m?js$/.test(entry.name)) files.push({ path: `/${relative(uiDist, path)}`, bytes: readFileSync(path) });
    }
  };
  walk(uiDist);
  return files;
}

// One private display, bus and driver for a test file, torn down by `stop`.
export async function startHarness() {
  const home = makeHome();
  const display = await startDisplay();
  const bus = await startSessionBus();
  return {
    home,
    display: display.display,
    bus: bus.address,
    env: (options = {}) => appEnvironment(home, { display: display.display, bus: bus.address, ...options }),
    stop: async () => {
      await bus.stop();
      await display.stop();
    },
  };
}

// Kept as a test artefact, for a person to look at what the window showed:
// in "artifacts" beside the test's working folder (ctest runs it in the build
// tree), or in VELMORAN_TEST_ARTIFACTS.
export async function saveScreenshot(session, name) {
  // A screenshot shows the last rendered frame: let two more frames pass.
  await session.executeAsyncScript(
    "const done = arguments[arguments.length - 1];"
    + "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const folder = process.env.VELMORAN_TEST_ARTIFACTS ?? join(process.cwd(), "artifacts");
  mkdirSync(folder, { recursive: true });
  // The display's copy of the window: WebKit's own page snapshot takes the
  // web process down on some pages when it draws without GPU compositing.
  const shot = await invoke(session, "plugin:test|screenshot");
  assert.equal(typeof shot.ok, "string", JSON.stringify(shot));
  const png = Buffer.from(shot.ok, "base64");
  assert.ok(png.length > 0, "the screenshot holds an image");
  writeFileSync(join(folder, name), png);
}
