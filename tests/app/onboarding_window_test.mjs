// The first run as a person goes through it, in the real window: from an
// empty data folder the application opens on the setup, which names the
// agent, connects a loopback model provider, writes its identity file and
// skips the optional steps; the chat then answers the first prompt with the
// new identity in the model's instructions. Screenshots are kept as artefacts.
// Usage: node onboarding_window_test.mjs PATH_TO_VELMORAN_STUDIO UI_DIST_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  By, Key, eventually, invoke, openSession, parseArguments, saveScreenshot,
  startDriver, startHarness, closeWindowTest } from "./support.mjs";
import { MODEL, PROVIDER, startProvider } from "./loopback_provider.mjs";

const { binary } = parseArguments();
let harness;
let driver;
let session;
let provider;

const IDENTITY = "You are Scout, a terse test agent.";

const text = (selector) => session.executeScript(
  "return document.querySelector(arguments[0])?.textContent.trim() ?? null;", selector);
const step = () => session.executeScript(
  "return document.querySelector('[data-view=onboarding]')?.getAttribute('data-step') ?? null;");

// Types like a person into the field the selector names, emptied first.
async function fill(selector, ...keys) {
  const field = await session.findElement(By.css(selector));
  await field.clear();
  await field.sendKeys(...keys);
}

async function waitForStep(name) {
  await eventually(async () => (await step()) === name, `the ${name} step`);
}

// Clicks the enabled button whose text is `label`, once there is one.
async function clickButton(label) {
  await eventually(() => session.executeScript(`
    const button = [...document.querySelectorAll('button')]
      .find((b) => b.innerText.trim() === arguments[0] && !b.disabled);
    if (!button) return false;
    button.click();
    return true;`, label), `an enabled button "${label}"`);
}

before(async () => {
  provider = await startProvider(() => ({ text: ["Hello from ", "the loopback."] }));
  harness = await startHarness();
  driver = await startDriver(harness.env());
  session = await openSession(binary, driver.port);
  assert.deepEqual(await invoke(session, "set_analytics_enabled", { enabled: false }), { ok: null });
});

after(async () => {
  await closeWindowTest({ session, driver, harness });
  if (provider) await provider.stop();
});

test("an empty data folder opens on the setup, which ends in a chat that answers", async () => {
  await waitForStep("welcome");
  assert.equal(await text("[data-view=onboarding] [data-step-heading]"), "Welcome to Velmoran Studio");
  const outline = await session.executeScript(
    "return [...document.querySelectorAll('[data-welcome-step-title]')].map((e) => e.innerText.trim());");
  assert.deepEqual(outline, ["Name it", "Connect a model", "Give it instructions", "Teach it skills", "Give it tools"]);
  await saveScreenshot(session, "onboarding_welcome.png");
  await clickButton("Get started");

  await waitForStep("agent");
  assert.equal(await text("[data-step-counter]"), "Step 1 of 5");
  const name = await session.findElement(By.css("[data-step=agent] input[placeholder='e.g. Release manager']"));
  await name.sendKeys("Scout");
  await eventually(async () => (await text("[data-onboarding-hint]")) === "", "the name is taken");
  await saveScreenshot(session, "onboarding_agent.png");
  await clickButton("Continue");

  await waitForStep("provider");
  assert.equal(await text("[data-step-counter]"), "Step 2 of 5 · Required");
  assert.equal(await text("[data-step-heading]"), "Connect a model to Scout");
  // A custom OpenAI-compatible provider on the loopback server, without a
  // key: the agent sends none over plain http.
  await session.findElement(By.css("[data-add-custom-provider]")).click();
  await eventually(() => session.executeScript("return !!document.querySelector('[role=dialog] [data-field=name]');"),
    "the custom provider dialog");
  await fill("[role=dialog] [data-field=name]", PROVIDER);
  await fill("[role=dialog] [data-field=apiBase]", provider.url);
  await fill("[role=dialog] [data-field=newModel]", MODEL, Key.ENTER);
  await eventually(() => session.executeScript("return !!document.querySelector('[role=dialog] [data-model-tag]');"),
    "the model is listed");
  await saveScreenshot(session, "onboarding_custom_provider.png");
  await clickButton("Add");
  await eventually(async () => (await text("[data-ready-providers]")) === `Ready: ${PROVIDER}`, "the provider is ready");
  await eventually(() => session.executeScript("return !document.querySelector('[role=dialog]');"), "the dialog closes");
  await saveScreenshot(session, "onboarding_provider.png");
  await clickButton("Continue");

  await waitForStep("system-prompt");
  const profiles = (await invoke(session, "list_profiles", {})).ok;
  assert.equal(profiles.length, 1);
  assert.equal(profiles[0].name, "Scout");
  const settings = await invoke(session, "read_config_structured", { profileId: profiles[0].id });
  assert.equal(settings.ok?.defaultProvider, PROVIDER, JSON.stringify(settings));
  const editor = await session.findElement(By.css("[data-identity-editor]"));
  await editor.clear();
  await editor.sendKeys(IDENTITY);
  await eventually(async () => (await editor.getAttribute("value")) === IDENTITY, "the identity text typed");
  await saveScreenshot(session, "onboarding_identity.png");
  await clickButton("Continue");

  await waitForStep("skills");
  assert.deepEqual(await invoke(session, "read_system_prompt", { profileId: profiles[0].id }), { ok: IDENTITY });
  await clickButton("Skip");
  await waitForStep("mcp");
  assert.equal(await text("[data-step-counter]"), "Step 5 of 5 · Optional");
  await saveScreenshot(session, "onboarding_mcp.png");
  await clickButton("Start chatting");

  await eventually(() => session.executeScript("return !!document.querySelector('[data-view=chat] textarea');"),
    "the chat");
  assert.deepEqual((await invoke(session, "get_onboarding_state", {})).ok?.completed, true);
  const box = await session.findElement(By.css("textarea[placeholder='Ask anything…']"));
  await box.sendKeys("Who are you?", Key.ENTER);
  await eventually(async () => (await text("[data-message='assistant'] [data-markdown]")) === "Hello from the loopback.",
    "the answer", 60000);
  await saveScreenshot(session, "onboarding_first_chat.png");
  const request = provider.requests.at(-1);
  const system = request.messages.filter((message) => message.role === "system")
    .map((message) => (typeof message.content === "string" ? message.content : JSON.stringify(message.content)))
    .join("\n");
  assert.ok(system.includes(IDENTITY), "the identity file reaches the model");
});

test("the agent's settings page shows what the setup wrote, and runs the setup again", async () => {
  const [profile] = (await invoke(session, "list_profiles", {})).ok;
  await session.executeScript("location.hash = arguments[0];", `/agents/${profile.id}/settings`);
  await eventually(async () => (await text("[data-agent-settings-name]")) === "Scout", "the agent's settings");
  const tabs = await session.executeScript(
    "return [...document.querySelectorAll('[data-agent-settings-tab]')].map((e) => e.textContent.trim());");
  assert.deepEqual(tabs, ["General", "Projects", "System Prompt", "Tools", "Subagents", "Skills", "MCP", "Advanced"]);
  await eventually(() => session.executeScript(
    "return document.querySelector('[data-default-provider]')?.value === arguments[0];", PROVIDER),
  "the default provider the setup chose");
  await saveScreenshot(session, "agent_settings_general.png");

  await session.findElement(By.css("[data-agent-settings-menu]")).click();
  const row = await eventually(() => session.executeScript(
    "return document.querySelector('[data-agent-settings-row]')?.textContent.trim() ?? null;"), "the agent menu");
  assert.equal(row, "Scoutactive");
  assert.ok((await session.executeScript("return document.body.textContent;")).includes("Agent settings"));
  await saveScreenshot(session, "agent_settings_menu.png");
  await session.findElement(By.css("[data-agent-settings-row]")).click();

  await session.findElement(By.css("[data-agent-settings-tab='system-prompt']")).click();
  await eventually(() => session.executeScript(
    "return document.querySelector('[data-system-prompt-editor]')?.value === arguments[0];", IDENTITY),
  "the identity file in its editor");
  await saveScreenshot(session, "agent_settings_system_prompt.png");

  await session.findElement(By.css("[data-agent-settings-tab='general']")).click();
  await clickButton("Run setup again");
  await waitForStep("welcome");
  assert.deepEqual((await invoke(session, "get_onboarding_state", {})).ok?.completed, false);
  assert.equal(await text("[data-view=onboarding] [data-step-heading]"), "Welcome to Velmoran Studio");
  await clickButton("Skip setup");
  await eventually(() => session.executeScript("return !!document.querySelector('[data-view=chat] textarea');"),
    "the chat again");
});
