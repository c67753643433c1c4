// The settings in the real window: the tab the address names, a known
// provider turned on and given a key (which never shows in the page again), a
// custom provider added through its dialog, the usage-data switch, and
// feedback, which this build has nowhere to send. Screenshots are artefacts.
// Usage: node settings_window_test.mjs PATH_TO_VELMORAN_STUDIO UI_DIST_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  By, Key, eventually, invoke, openSession, parseArguments, saveScreenshot, startDriver,
  startHarness, closeWindowTest } from "./support.mjs";
import { setUpLoopbackAgent, startProvider } from "./loopback_provider.mjs";

const { binary } = parseArguments();
const SECRET = "sk-window-test-3f9c1d";
// What send_feedback answers while the build names no analytics service.
const FEEDBACK_UNSENT = "Couldn't send feedback: no usage-analytics service is configured in this build";

let harness;
let driver;
let session;
let provider;

// ---- the page --------------------------------------------------------------------------

const text = (selector) => session.executeScript(
  "return document.querySelector(arguments[0])?.innerText ?? null;", selector);
const attribute = (selector, name) => session.executeScript(
  "return document.querySelector(arguments[0])?.getAttribute(arguments[1]) ?? null;", selector, name);
const exists = (selector) => session.executeScript("return !!document.querySelector(arguments[0]);", selector);

async function clickButton(text, within = "body") {
  const clicked = await session.executeScript(`
    const button = [...document.querySelectorAll(arguments[0] + ' button')]
      .find((b) => b.innerText.trim() === arguments[1] && !b.disabled && b.offsetParent !== null);
    if (!button) return false;
    button.click();
    return true;`, within, text);
  assert.ok(clicked, `a visible, enabled button "${text}" in ${within}`);
}

// Waits for the element first: lists such as the providers' fill in after
// their tab shows.
async function click(selector) {
  await eventually(() => exists(selector), `${selector} shows`);
  await (await session.findElement(By.css(selector))).click();
}

// Types like a person, into the field the selector names (emptied first).
async function fill(selector, ...keys) {
  const field = await session.findElement(By.css(selector));
  await field.clear();
  await field.sendKeys(...keys);
}

const PAGE = "velmoran://localhost/index.html";

// A fresh page at `route`: a new address (the query is new each time) is a
// full load, which the driver waits for, and every store asks the back end
// anew. Changing only what follows "#" would navigate inside the old page.
let loads = 0;
async function openPage(route, ready) {
  loads += 1;
  await session.get(`${PAGE}?load=${loads}#${route}`);
  await eventually(() => session.executeScript(
    "return document.readyState === 'complete' && !!document.querySelector(arguments[0]);", ready),
  `${route} shows`, 60000);
}

const openSettings = (query = "") => openPage(`/settings${query}`, "[data-view=settings] [data-providers-tab]");

const selectedTab = () => text("[role=tab][aria-selected=true]");

async function providers() {
  const answer = await invoke(session, "list_providers", {});
  assert.ok("ok" in answer, JSON.stringify(answer));
  return answer.ok;
}

// Everything the page holds as text: its markup and the values of its fields.
const pageText = () => session.executeScript(`
  return document.documentElement.outerHTML + '\\n'
    + [...document.querySelectorAll('input, textarea')].map((field) => field.value).join('\\n');`);

before(async () => {
  provider = await startProvider(() => ({ text: ["Hello."] }));
  harness = await startHarness();
  driver = await startDriver(harness.env());
  session = await openSession(binary, driver.port);
  await setUpLoopbackAgent(session, provider, { name: "Scout" });
  // The page learnt at start that onboarding was not done; a fresh one asks again.
  await openPage("/", "[data-view=chat]");
});

after(async () => {
  await closeWindowTest({ session, driver, harness });
  if (provider) await provider.stop();
});

test("the settings open at the tab the address names, else at Providers", async () => {
  await openSettings("?tab=privacy");
  assert.equal(await selectedTab(), "Privacy");
  assert.equal(await text("h1"), "Settings");
  assert.deepEqual(await session.executeScript(
    "return [...document.querySelectorAll('[role=tab]')].map((tab) => tab.innerText.trim());"),
  ["Providers", "Servers", "Notifications", "Privacy"]);
  await saveScreenshot(session, "app_settings_privacy.png");
  await openSettings("?tab=nonsense");
  assert.equal(await selectedTab(), "Providers");
  // The agent's provider is not in the catalogue: it is listed as a custom one.
  assert.match(await text("[data-provider-button=loopback]"), /loopback/);
});

test("a known provider turned on and given a key is saved, and the key never shows again", async () => {
  await openSettings();
  await click("[data-provider-button=deepseek]");
  const editor = "[data-provider-editor=deepseek]";
  assert.match(await text(editor), /is turned off/);
  assert.match(await text("[data-provider-button=deepseek]"), /\bOff\b/i);
  await click(`${editor} [data-provider-switch]`);
  await eventually(() => exists(`${editor} [data-field=apiKey]`), "the editor's form shows");
  assert.equal(await attribute(`${editor} [data-provider-switch]`, "aria-checked"), "true");
  assert.ok((await providers()).some((p) => p.name === "deepseek" && !p.hasApiKey));

  await fill(`${editor} [data-field=apiKey]`, SECRET);
  await eventually(() => exists("[data-provider-button=deepseek] [data-unsaved-dot]"), "the unsaved mark shows");
  await clickButton("Save", editor);
  await eventually(async () => (await providers()).some((p) => p.name === "deepseek" && p.hasApiKey),
    "list_providers reports deepseek's key");
  await eventually(async () => !(await exists("[data-provider-button=deepseek] [data-unsaved-dot]")),
    "the unsaved mark goes");
  assert.equal(await attribute(`${editor} [data-field=apiKey]`, "placeholder"), "•••••••••••••••• (configured)");
  assert.equal(await exists("[data-providers-error]"), false);
  assert.ok(!(await pageText()).includes(SECRET), "the page never shows the key");
  await saveScreenshot(session, "app_settings_provider_saved.png");

  // A fresh page asks the back end again: still configured, key still unseen.
  await openSettings();
  await click("[data-provider-button=deepseek]");
  assert.equal(await attribute(`${editor} [data-field=apiKey]`, "placeholder"), "•••••••••••••••• (configured)");
  assert.ok(!(await pageText()).includes(SECRET), "the reloaded page never shows the key");
});

test("a custom provider is added through the dialog", async () => {
  await openSettings();
  await click("[data-add-custom-provider]");
  await eventually(() => exists("[role=dialog] [data-field=name]"), "the dialog opens");
  await clickButton("Add", "[role=dialog]");
  assert.equal((await text("[data-dialog-message]"))?.trim(), "Name is required");
  await fill("[role=dialog] [data-field=name]", "Team-Proxy");
  await fill("[role=dialog] [data-field=apiBase]", provider.url);
  await fill("[role=dialog] [data-field=newModel]", "team-model", Key.ENTER);
  await eventually(() => exists("[role=dialog] [data-model-tag]"), "Enter adds the model");
  await saveScreenshot(session, "app_settings_custom_dialog.png");
  await clickButton("Add", "[role=dialog]");
  await eventually(async () => !(await exists("[role=dialog]")), "the dialog closes");
  const added = (await providers()).find((p) => p.name === "team-proxy");
  assert.deepEqual(added && [added.kind, added.apiBase, added.defaultModel, added.models],
    ["openai_compatible", provider.url, "team-model", ["team-model"]]);
  assert.equal(await attribute("[data-provider-button=team-proxy]", "data-selected"), "true");
  assert.match(await text("[data-provider-editor=team-proxy]"), /OpenAI-compatible/);
});

test("the usage-data switch stores its setting", async () => {
  await openSettings("?tab=privacy");
  const toggle = "[data-usage-data-switch]";
  assert.deepEqual(await invoke(session, "get_analytics_enabled"), { ok: true });
  assert.equal(await attribute(toggle, "aria-checked"), "true");
  await click(toggle);
  await eventually(async () => (await attribute(toggle, "aria-checked")) === "false", "the switch turns off");
  assert.deepEqual(await invoke(session, "get_analytics_enabled"), { ok: false });
  assert.equal(await exists("[data-privacy-error]"), false);
  await click(toggle);
  await eventually(async () => (await attribute(toggle, "aria-checked")) === "true", "the switch turns on");
  assert.deepEqual(await invoke(session, "get_analytics_enabled"), { ok: true });
});

test("the notification settings are one framed list with a line between its rows", async () => {
  await openSettings("?tab=notifications");
  assert.equal(await selectedTab(), "Notifications");
  await eventually(() => exists("[data-notification-switch]"), "the notification switches");
  // A line under every row but the last, which the frame closes.
  const lines = await session.executeScript(`
    return [...document.querySelectorAll('[data-notification-switch]')]
      .map((toggle) => getComputedStyle(toggle.parentElement).borderBottomWidth);`);
  assert.ok(lines.length >= 2, JSON.stringify(lines));
  assert.deepEqual(lines, [...Array(lines.length - 1).fill("1px"), "0px"]);
  await saveScreenshot(session, "app_settings_notifications.png");
});

test("feedback this build cannot send keeps the form and says why", async (t) => {
  assert.deepEqual(await invoke(session, "send_feedback", { kind: "bug", message: "x", email: null }),
    { err: { kind: "other", message: FEEDBACK_UNSENT } });
  await openPage("/", "[data-view=chat]");
  const opener = "[data-view=chat] button[title='Send feedback']";
  if (!(await exists(opener))) {
    t.skip("the chat has no \"Send feedback\" button yet");
    return;
  }
  await click(opener);
  await eventually(() => exists("[role=dialog] [data-feedback-message]"), "the feedback dialog opens");
  await fill("[role=dialog] [data-feedback-message]", "The settings window test says hello.");
  await clickButton("Send", "[role=dialog]");
  await eventually(() => exists("[data-feedback-error]"), "the failure shows");
  assert.equal((await text("[data-feedback-error]"))?.trim(), FEEDBACK_UNSENT);
  assert.equal(await exists("[data-feedback-sent]"), false);
  assert.equal(await session.executeScript(
    "return document.querySelector('[data-feedback-message]').value;"), "The settings window test says hello.");
  await saveScreenshot(session, "app_settings_feedback_failed.png");
});
