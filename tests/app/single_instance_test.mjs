// One instance per session bus: a second launch hands over to the running
// window, which comes forward (shown and focused), and ends with status 0
// without a window of its own. Its arguments are ignored.
// Usage: node single_instance_test.mjs PATH_TO_VELMORAN_STUDIO UI_DIST_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import {
  eventually, invoke, openSession, openedUrls, parseArguments, sanitizerReports, sleep,
  startDriver, startHarness, windowsTitled,
} from "./support.mjs";

const { binary } = parseArguments();
let harness;
let driver;
let session;

before(async () => {
  harness = await startHarness();
  driver = await startDriver(harness.env());
  session = await openSession(binary, driver.port);
});

after(async () => {
  if (session) await session.quit().catch(() => {});
  if (driver) await driver.stop();
  if (harness) await harness.stop();
});

function launchSecond(args) {
  const second = spawn(binary, args, { env: harness.env({ testMode: false }), stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  second.stdout.on("data", (d) => (output += d));
  second.stderr.on("data", (d) => (output += d));
  return new Promise((resolve) => second.on("exit", (code, signal) => resolve({ code, signal, output })));
}

const state = async () => ({
  visible: (await invoke(session, "plugin:window|is_visible")).ok,
  focused: (await invoke(session, "plugin:window|is_focused")).ok,
  pageVisibility: await session.executeScript("return document.visibilityState;"),
});

test("a second launch brings the hidden window back, shown and focused, and exits 0", async () => {
  assert.equal(windowsTitled(harness.display, "Velmoran Studio"), 1);
  assert.deepEqual(await invoke(session, "plugin:test|hide_window"), { ok: null });
  await eventually(async () => (await state()).pageVisibility === "hidden", "the page knows it is hidden");
  assert.deepEqual(await state(), { visible: false, focused: false, pageVisibility: "hidden" });

  const second = await launchSecond([]);
  assert.deepEqual({ code: second.code, signal: second.signal }, { code: 0, signal: null }, second.output);
  await eventually(async () => {
    const now = await state();
    return now.visible && now.focused && now.pageVisibility === "visible";
  }, "the window is shown and focused again");
  assert.equal(windowsTitled(harness.display, "Velmoran Studio"), 1);
});

test("the second launch's arguments and folder are ignored, however many launches come", async () => {
  for (const args of [["/tmp"], ["https://example.invalid/", "--flag"]]) {
    const second = await launchSecond(args);
    assert.deepEqual({ code: second.code, signal: second.signal }, { code: 0, signal: null }, second.output);
  }
  await sleep(500);
  assert.deepEqual(openedUrls(harness.home), []);
  assert.equal(windowsTitled(harness.display, "Velmoran Studio"), 1);
  assert.match(await session.getCurrentUrl(), /^velmoran:\/\/localhost\/index\.html(#.*)?$/);
});

test("the running instance ends cleanly", async () => {
  await session.quit();
  session = undefined;
  await sleep(1000);
  assert.deepEqual(sanitizerReports(harness.home), []);
});
