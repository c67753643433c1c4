// Desktop notifications and the Files view in the real window: an approval
// request of a turn that runs while the window is hidden reaches the
// desktop's notification service (a stand-in on the test's private bus), and
// a click on that notification brings the window back on that session; the
// Files view lists a project's folder, previews a text file and a picture,
// and deletes a file after the native confirmation.
// Usage: node notifications_window_test.mjs VELMORAN_STUDIO UI_DIST_DIR FAKE_NOTIFICATION_DAEMON
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { crc32, deflateSync } from "node:zlib";
import {
  Key, By, eventually, invoke, openSession, parseArguments, saveScreenshot,
  startDriver, startHarness, startNotificationDaemon, closeWindowTest } from "./support.mjs";
import { setUpLoopbackAgent, startProvider } from "./loopback_provider.mjs";

const { binary, notificationDaemon } = parseArguments();
let harness;
let daemon;
let driver;
let session;
let provider;
let profile;

const call = async (command, args) => {
  const answer = await invoke(session, command, args);
  assert.ok(!("err" in answer), `${command}: ${JSON.stringify(answer)}`);
  return answer.ok;
};
const all = (selector) => session.executeScript(
  "return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim());", selector);

// The stores load when the application starts: a restart shows the agent set up.
async function restartApp() {
  await session.quit();
  session = await openSession(binary, driver.port);
  await eventually(() => session.executeScript(
    "return !!document.querySelector('[data-view=chat] textarea');"), "the chat shows after the restart", 60000);
}

async function goTo(hash, selector) {
  await session.executeScript("location.hash = arguments[0]", hash);
  await eventually(() => session.executeScript("return !!document.querySelector(arguments[0])", selector),
    `${selector} shows`);
}

// A small PNG: 24×24 pixels of one colour.
function png(size = 24) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(size * 3, Buffer.from([40, 160, 220]))]);
  const pixels = deflateSync(Buffer.concat(Array(size).fill(row)));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
    chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

before(async () => {
  assert.ok(notificationDaemon, "the notification daemon's path is given");
  provider = await startProvider();
  harness = await startHarness();
  daemon = await startNotificationDaemon(notificationDaemon, harness.env(),
    join(harness.home.root, "notifications.jsonl"));
  driver = await startDriver(harness.env());
  session = await openSession(binary, driver.port);
  await call("set_analytics_enabled", { enabled: false });
  profile = await setUpLoopbackAgent(session, provider, { name: "Scout" });
  await restartApp();
});

after(async () => {
  await closeWindowTest({ session, driver, harness }, daemon);
  if (provider) await provider.stop();
});

test("an approval asked for while the window is hidden is a desktop notification that opens its session", async () => {
  // The reply takes a few seconds before it asks to write a file: time to hide the window.
  provider.push({ text: ["Writing", " it", " now."], delayMs: 1500,
    toolCall: { id: "call-write", name: "write_file", arguments: { path: "note.md", content: "hi" } } });
  const box = await session.findElement(By.css("textarea[placeholder='Ask anything…']"));
  await box.sendKeys("Write a note", Key.ENTER);
  await eventually(async () => (await all("[data-message='user']")).some((t) => t.includes("Write a note")),
    "the user's message");
  // Away from the chat, so that opening the session is something to see.
  await goTo("#/artifacts", "[data-view=artifacts]");
  await call("plugin:test|hide_window");
  await eventually(() => session.executeScript("return document.visibilityState === 'hidden'"),
    "the page knows it is hidden");

  const shown = await eventually(() => daemon.notifications().find((n) => n.body.includes("write_file")),
    "the approval notification reaches the service", 60000);
  const sessions = await call("list_all_sessions", { connectionId: `local:${profile.id}` });
  const profiles = await call("list_profiles");
  const title = sessions[0]?.title ?? "Session";
  assert.equal(shown.summary, profiles.length > 1 ? `Scout · ${title}` : title);
  assert.equal(shown.body, "The agent wants to run write_file and needs your approval.");
  assert.equal(shown.app, "Velmoran Studio");
  assert.deepEqual(shown.actions, ["default"]);

  await daemon.invokeAction(shown.id, "default");
  await eventually(async () => (await invoke(session, "plugin:window|is_visible")).ok === true,
    "the click shows the window again");
  await eventually(() => session.executeScript("return !!document.querySelector('[data-view=chat]')"),
    "the click goes back to the chat");
  assert.equal(await session.executeScript("return location.hash"), "#/");
  assert.ok((await all("[data-message='user']")).some((t) => t.includes("Write a note")),
    "the chat shows the session that asked");
  await saveScreenshot(session, "notifications_opened_session.png");
  // Answer it, so that the turn ends.
  await call("respond_permission", { toolCallId: "call-write", decision: "reject_once",
    connectionId: `local:${profile.id}` });
  await eventually(async () => (await all("[data-message][data-streaming]")).length === 0, "the turn ends", 60000);
});

test("the Files view lists a project, previews text and a picture, and deletes a file after asking", async () => {
  const folder = join(harness.home.root, "site");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "notes.txt"), "first line\nsecond line\n");
  writeFileSync(join(folder, "logo.png"), png());
  const project = await call("add_project", { profileId: profile.id, name: null, path: folder });
  await restartApp();
  await goTo("#/artifacts", "[data-view=artifacts]");
  // The view starts on General; the picker shows the project.
  await session.findElement(By.css("[data-artifact-picker]")).click();
  const item = await eventually(() => session.executeScript(
    "return document.querySelector(`[data-artifact-picker-item='${arguments[0]}']`)", project.id),
  "the project's entry in the picker");
  await item.click();
  await eventually(async () => JSON.stringify(await session.executeScript(
    "return [...document.querySelectorAll('[data-artifact-row]')].map((r) => r.dataset.artifactRow)")) ===
    JSON.stringify(["logo.png", "notes.txt"]), "the project's files are listed");
  assert.deepEqual(await all("[data-artifact-base]"), [folder]);

  await session.findElement(By.css("[data-artifact-row='notes.txt']")).click();
  await eventually(async () => (await session.executeScript(
    "return document.querySelector('[data-artifact-text]')?.textContent ?? null")) === "first line\nsecond line\n",
  "the text preview");
  await saveScreenshot(session, "files_text_preview.png");

  await session.findElement(By.css("[data-artifact-row='logo.png']")).click();
  const image = await eventually(() => session.executeScript(`
    const img = document.querySelector('[data-artifact-image]');
    return img && img.complete && img.naturalWidth > 0
      ? { src: img.getAttribute('src').slice(0, 22), width: img.naturalWidth } : null;`), "the picture shows");
  assert.deepEqual(image, { src: "data:image/png;base64,", width: 24 });
  assert.deepEqual(await all("[data-artifact-tab]"), ["notes.txt", "logo.png"]);
  await saveScreenshot(session, "files_image_preview.png");

  // The delete button shows while the pointer is over the row.
  const row = await session.findElement(By.css("[data-artifact-row='notes.txt']"));
  await session.actions().move({ origin: row }).perform();
  await row.findElement(By.css("[data-artifact-delete]")).click();
  await eventually(async () => (await invoke(session, "plugin:test|answer_dialog", { button: "Ok" })).ok === null,
    "the confirmation is open");
  await eventually(() => !existsSync(join(folder, "notes.txt")), "the file is deleted from disk");
  await eventually(async () => JSON.stringify(await session.executeScript(
    "return [...document.querySelectorAll('[data-artifact-row]')].map((r) => r.dataset.artifactRow)")) ===
    JSON.stringify(["logo.png"]), "the row is gone");
  assert.deepEqual(await all("[data-artifact-tab]"), ["logo.png"]);
  assert.ok(existsSync(join(folder, "logo.png")));
  await saveScreenshot(session, "files_after_delete.png");
});
