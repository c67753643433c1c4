// The sidebar in the real window: the agent switcher, a new agent made
// through its dialog, switching back through the menu, project groups, a new
// chat in a project and a chat row deleted from its hover button. Every step
// is checked on what the page shows.
// Usage: node sidebar_window_test.mjs PATH_TO_VELMORAN_STUDIO UI_DIST_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { startProvider, setUpLoopbackAgent } from "./loopback_provider.mjs";
import {
  eventually, invoke, openSession, parseArguments, sanitizerReports, saveScreenshot, startDriver,
  startHarness,
} from "./support.mjs";

const require = createRequire(join(fileURLToPath(import.meta.url), "..", "..", "package.json"));
const { By } = require("selenium-webdriver");

const { binary } = parseArguments();
let harness;
let driver;
let session;
let provider;
let scout;
let project;

// ---- reading the page ------------------------------------------------------------

const textOf = (selector) => session.executeScript(
  "const found = document.querySelector(arguments[0]); return found ? found.textContent.replace(/\\s+/g, ' ').trim() : null;",
  selector);

const switcherName = () => textOf("[data-agent-switcher] [data-selection-name]");

const groupHeaders = () => session.executeScript(`
  return [...document.querySelectorAll('[data-project-group]')].map((header) => ({
    connectionId: header.getAttribute('data-connection-id'),
    name: header.querySelector('[data-group-name]').textContent.trim(),
  }));`);

const rowsOf = (connectionId) => session.executeScript(`
  const group = document.querySelector('[data-group-connection-id="' + arguments[0] + '"]');
  return group ? [...group.querySelectorAll('[data-session-row]')].map((row) => ({
    id: row.getAttribute('data-session-id'),
    title: row.querySelector('[data-session-title]').textContent.trim(),
  })) : null;`, connectionId);

const hasButtonTitled = (title) => session.executeScript(
  "return [...document.querySelectorAll('button')].some((b) => b.title === arguments[0]);", title);

const route = () => session.executeScript("return location.hash;");

async function call(command, args) {
  const answer = await invoke(session, command, args);
  assert.ok(!("err" in answer), `${command}: ${JSON.stringify(answer)}`);
  return answer.ok;
}

async function activeAgentId() {
  return (await call("list_profiles", {})).find((profile) => profile.isActive)?.id;
}

// ---- acting on the page ----------------------------------------------------------

async function element(css, what = css) {
  return eventually(async () => (await session.findElements(By.css(css)))[0], `${what} shows`);
}

async function buttonWithText(text, within = "body") {
  return eventually(async () => {
    for (const button of await session.findElements(By.css(`${within} button`))) {
      if ((await button.getText()).trim() === text) return button;
    }
    return undefined;
  }, `the button "${text}" shows`);
}

async function openSwitcherMenu() {
  await (await element("[data-agent-switcher]", "the agent switcher")).click();
  return element("[data-agent-menu]", "the agent switcher's menu");
}

// A fresh page: the stores load again from the back end.
async function reload(hash = "#/") {
  // The route changes without a navigation (the router would redirect it
  // at once), then the page loads again.
  await session.executeScript("history.replaceState(null, '', arguments[0]); location.reload();", hash);
  await eventually(() => session.executeScript(
    "return document.readyState === 'complete' && !!window.__VELMORAN__ && "
    + "!!document.querySelector('#app[data-v-app]');"), "the page has loaded again");
}

// ---- set-up ------------------------------------------------------------------------

before(async () => {
  provider = await startProvider();
  harness = await startHarness();
  driver = await startDriver(harness.env());
  session = await openSession(binary, driver.port);
  await call("set_analytics_enabled", { enabled: false });
  scout = await setUpLoopbackAgent(session, provider, { name: "Scout" });
  await reload();
});

after(async () => {
  if (session) await session.quit().catch(() => {});
  if (driver) await driver.stop();
  if (harness) await harness.stop();
  if (provider) await provider.stop();
});

// ---- the flows ---------------------------------------------------------------------

test("the switcher shows the agent, and the footer the application's version", async () => {
  await eventually(async () => (await switcherName()) === "Scout", "the switcher names Scout");
  assert.equal(await textOf("[data-app-version]"), "Velmoran Studio 0.8.0");
  assert.ok(await hasButtonTitled("Scout settings"), "the gear beside the switcher names the agent");
  // Without projects there are no group headers, and a new chat starts from the label row.
  assert.deepEqual(await groupHeaders(), []);
  assert.ok(await hasButtonTitled("New session"));
  assert.equal(await textOf(`[data-group-connection-id="${scout.embeddedConnectionId}"]`), "No sessions yet");
  await saveScreenshot(session, "sidebar_start.png");
});

test("a new agent made through “New agent…” becomes the selection", async () => {
  await openSwitcherMenu();
  await saveScreenshot(session, "sidebar_switcher_menu.png");
  assert.deepEqual(await session.executeScript(
    "return [...document.querySelectorAll('[data-agent-row]')].map((row) => row.getAttribute('data-agent-id'));"),
  [scout.id]);
  // Each agent row and its gear, then the new-agent row; no servers are
  // configured, so the servers section holds only its connect entry.
  assert.deepEqual(await session.executeScript(`
    return [...document.querySelectorAll('[data-agent-menu] [role=menuitem]')]
      .map((item) => item.getAttribute('aria-label') ?? item.textContent.trim());`),
  ["Scout", "Scout settings", "New agent…", "Connect server…"]);
  await (await element("[data-new-agent]", "the New agent… row")).click();
  const dialog = await element("[data-new-agent-dialog]", "the new-agent dialog");
  assert.match(await dialog.getText(), /New agent/);
  // With several templates the dialog starts on the template step.
  if ((await session.findElements(By.css("[data-new-agent-dialog] [role=option]"))).length > 1) {
    await (await buttonWithText("Next", "[data-new-agent-dialog]")).click();
  }
  const name = await element("[data-new-agent-dialog] input[placeholder='e.g. Release manager']", "the name field");
  await (await buttonWithText("Create and set up", "[data-new-agent-dialog]")).click();
  await eventually(async () => (await textOf("[data-new-agent-dialog] [role=alert]")) === "Give the agent a name.",
    "the blank name is refused");
  assert.equal(await activeAgentId(), scout.id, "nothing was created for a blank name");

  await name.sendKeys("Builder");
  await saveScreenshot(session, "sidebar_new_agent_dialog.png");
  await (await buttonWithText("Create and set up", "[data-new-agent-dialog]")).click();
  // The new agent still needs its setup, so the window shows the onboarding.
  await eventually(async () => (await route()) === "#/onboarding", "the onboarding view shows");
  assert.equal(await activeAgentId(), "builder");
  const builder = (await call("list_profiles", {})).find((profile) => profile.id === "builder");
  assert.deepEqual([builder.name, builder.onboarded], ["Builder", false]);
  assert.equal((await session.findElements(By.css("[data-new-agent-dialog]"))).length, 0, "the dialog closed");
});

test("switching back through the menu selects the first agent again", async () => {
  // Setting Builder up by command lets the chat (and so the sidebar) show for it.
  await call("complete_onboarding", {});
  await reload();
  await eventually(async () => (await switcherName()) === "Builder", "the switcher names Builder");
  await openSwitcherMenu();
  await (await element(`[data-agent-row][data-agent-id="${scout.id}"]`, "Scout's row")).click();
  await eventually(async () => (await switcherName()) === "Scout", "the switcher names Scout again");
  assert.equal(await activeAgentId(), scout.id);
  assert.equal(await route(), "#/");
  await saveScreenshot(session, "sidebar_switched_back.png");
});

test("an added project gives the chats a General and a project group", async () => {
  const folder = join(harness.home.root, "projects", "api-service");
  mkdirSync(folder, { recursive: true });
  project = await call("add_project", { profileId: scout.id, name: null, path: folder });
  // The projects store lists again when the page loads.
  await reload();
  await eventually(async () => (await groupHeaders()).length === 2, "two group headers show");
  assert.deepEqual(await groupHeaders(), [
    { connectionId: scout.embeddedConnectionId, name: "General" },
    { connectionId: project.connectionId, name: "api-service" },
  ]);
  assert.ok(!(await hasButtonTitled("New session")), "grouped, the label row has no New session");
  assert.ok(await hasButtonTitled("New chat in api-service"));
  assert.ok(await hasButtonTitled("New chat in General"));
  await saveScreenshot(session, "sidebar_project_groups.png");
});

test("a new chat in a project opens the project, and its row shows once it has a turn", async () => {
  await (await element("button[title='New chat in api-service']")).click();
  // The chat is a draft until its first message: no row yet.
  await eventually(async () => (await call("list_projects", { profileId: scout.id }))
    .find((entry) => entry.id === project.id)?.isOpen === true, "the project's agent runs");
  assert.deepEqual(await rowsOf(project.connectionId), []);

  // A turn stores a chat; the page hears of the stored history and lists it.
  const created = await call("create_session", { skills: [], connectionId: project.connectionId });
  provider.push({ text: ["Done."] });
  await call("send_prompt", { sessionId: created.id, content: "Summarise the service",
    images: [], connectionId: project.connectionId });
  await eventually(async () => (await rowsOf(project.connectionId))?.length === 1, "the chat's row shows");
  const [row] = await rowsOf(project.connectionId);
  assert.equal(row.id, created.id);
  await saveScreenshot(session, "sidebar_session_row.png");

  // Choosing the row selects it.
  await (await element(`[data-session-row][data-session-id="${created.id}"] button`)).click();
  await eventually(() => session.executeScript(
    "return document.querySelector('[data-session-row][data-session-id=\"' + arguments[0] + '\"]')"
    + ".hasAttribute('data-selected');", created.id), "the row is highlighted");
});

test("a chat row's hover button deletes the chat", async () => {
  const [row] = await rowsOf(project.connectionId);
  const rowElement = await element(`[data-session-row][data-session-id="${row.id}"]`);
  await session.actions().move({ origin: rowElement }).perform();
  const remove = await element(`[data-session-row][data-session-id="${row.id}"] button[title='Delete session']`);
  await eventually(async () => Number(await remove.getCssValue("opacity")) === 1, "the delete button shows on hover");
  await remove.click();
  await eventually(async () => (await rowsOf(project.connectionId))?.length === 0, "the row is gone");
  assert.equal(await textOf(`[data-group-connection-id="${project.connectionId}"] ul`), "No sessions yet");
  const listed = await call("list_all_sessions", { connectionId: project.connectionId });
  assert.deepEqual(listed.map((meta) => meta.id), []);
  await saveScreenshot(session, "sidebar_row_deleted.png");
});

test("the application left no sanitizer reports", () => {
  assert.deepEqual(sanitizerReports(harness.home), []);
});
