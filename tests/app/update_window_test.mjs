// The update, in the real window: the application, started from a copy of
// its executable in a temporary folder, finds a newer release on a loopback
// feed, refuses a download signed with another key (the copy untouched, the
// error in the dialog), then installs a good one over the copy and restarts
// into it. The releases are signed with the real minisign; the "new
// version" is a script that leaves a mark and runs the application.
// Usage: node update_window_test.mjs PATH_TO_VELMORAN_STUDIO UI_DIST_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  eventually, isRunning, openSession, parseArguments, processesRunning, reloadPage, saveScreenshot,
  startDriver, startHarness, windowsTitled,
} from "./support.mjs";

const { binary } = parseArguments();
const folder = mkdtempSync(join(tmpdir(), "velmoran-update-"));
const installed = join(folder, "app", "velmoran-studio");
const marker = join(folder, "restarted-into-the-update");
const FEED_PATH = "/api/updater/linux/x86_64/0.8.0";

function makeKey(name) {
  execFileSync("minisign", ["-G", "-W", "-p", join(folder, `${name}.pub`), "-s", join(folder, `${name}.key`)],
    { stdio: "ignore" });
  return name;
}

function sign(key, bytes) {
  const file = join(folder, "release");
  writeFileSync(file, bytes);
  execFileSync("minisign", ["-S", "-W", "-s", join(folder, `${key}.key`), "-m", file, "-x", `${file}.minisig`,
    "-t", "Velmoran Studio 0.9.0"], { stdio: "ignore" });
  return readFileSync(`${file}.minisig`, "utf8");
}

// The new version: leaves its mark, then runs the application it replaces.
const release = Buffer.from(`#!/bin/sh\necho restarted > '${marker}'\nexec '${binary}' "$@"\n`);
let signature = "";
let harness;
let driver;
let feed;
let feedUrl;

before(async () => {
  execFileSync("mkdir", ["-p", join(folder, "app")]);
  // A copy, never the build's own program: the update replaces it.
  copyFileSync(binary, installed);
  chmodSync(installed, 0o755);
  makeKey("release");
  makeKey("other");
  feed = createServer((request, response) => {
    if (request.url === FEED_PATH) {
      response.setHeader("Content-Type", "application/json");
      response.end(JSON.stringify({
        version: "0.9.0",
        notes: "Faster start-up.",
        pub_date: "2026-12-01T10:00:00Z",
        platforms: { "linux-x86_64": { url: `${feedUrl}/download/velmoran-studio`,
          signature: Buffer.from(signature).toString("base64") } },
      }));
    } else if (request.url === "/download/velmoran-studio") {
      response.setHeader("Content-Length", release.length);
      response.end(release);
    } else {
      response.statusCode = 404;
      response.end();
    }
  });
  await new Promise((resolve) => feed.listen(0, "127.0.0.1", resolve));
  feedUrl = `http://127.0.0.1:${feed.address().port}`;
  harness = await startHarness();
  driver = await startDriver(harness.env({ extra: {
    VELMORAN_TEST_UPDATE_FEED: feedUrl,
    VELMORAN_TEST_UPDATE_PUBKEY: readFileSync(join(folder, "release.pub")).toString("base64"),
  } }));
});

after(async () => {
  for (const program of [binary, installed]) {
    for (const left of processesRunning(program, driver.process.pid)) process.kill(left, "SIGKILL");
  }
  if (driver) await driver.stop();
  if (harness) await harness.stop();
  if (feed) feed.close();
  rmSync(folder, { recursive: true, force: true });
});

const dialogText = (session) => session.executeScript(
  "return document.querySelector('[data-update-dialog]')?.textContent ?? null;");

async function clickButton(session, label) {
  await eventually(() => session.executeScript(`
    const button = [...document.querySelectorAll('[data-update-dialog] button')]
      .find((b) => b.innerText.trim() === arguments[0] && !b.disabled);
    if (!button) return false;
    // Clicked after the script has answered: "Install & restart" can end
    // the window before a busy machine hands the answer back.
    setTimeout(() => button.click(), 0);
    return true;`, label), `an enabled button "${label}"`);
}

test("a bad signature is refused in the dialog, a good update installs and restarts", async () => {
  const original = readFileSync(installed);
  signature = sign("other", release);
  const session = await openSession(installed, driver.port);
  await eventually(async () => (await dialogText(session))?.includes("Update available — v0.9.0"),
    "the update is offered", 60000);
  const text = await dialogText(session);
  assert.ok(text.includes("A new version of Velmoran Studio is ready to install. "
    + "The app will restart once the update is applied."), text);
  await saveScreenshot(session, "update-offered.png");

  await clickButton(session, "Install & restart");
  await eventually(() => session.executeScript(
    "return document.querySelector('[data-update-error]')?.textContent ?? '';"), "the failure shows", 60000);
  const error = await session.executeScript("return document.querySelector('[data-update-error]').textContent;");
  assert.match(error, /^the update was signed with another key \([0-9A-F]{1,16}\) than the trusted one \([0-9A-F]{1,16}\)$/);
  await saveScreenshot(session, "update-refused.png");
  assert.ok(readFileSync(installed).equals(original), "the installed program is untouched");

  // The next page checks again; this time the release is signed right.
  signature = sign("release", release);
  await reloadPage(session, { ready: "return !!document.querySelector('[data-update-dialog]');" });
  const [app] = processesRunning(installed, driver.process.pid);
  assert.ok(app, "the application runs from the copy");
  await clickButton(session, "Install & restart");
  await eventually(() => existsSync(marker), "the application restarted into the update", 120000);
  assert.ok(readFileSync(installed).equals(release), "the copy is the new release");
  assert.equal(statSync(installed).mode & 0o777, 0o755, "the mode is kept");
  // The same process, now running the update, opens its window again.
  await eventually(() => isRunning(app) && windowsTitled(harness.display, "Velmoran Studio") === 1,
    "one window again", 120000);
});
