// The chat as a person uses it, in the real window: an agent whose model is
// a loopback provider written here; prompts typed into the prompt box; what
// the page shows read back from it. Screenshots are kept as artefacts.
// Usage: node chat_window_test.mjs PATH_TO_VELMORAN_STUDIO UI_DIST_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import {
  By, Key, eventually, invoke, openSession, openedUrls, parseArguments, reloadPage, saveScreenshot,
  startDriver, startHarness, closeWindowTest } from "./support.mjs";
import { MODEL, lastUserText, setUpLoopbackAgent, startProvider } from "./loopback_provider.mjs";

const { binary } = parseArguments();
let harness;
let driver;
let session;
let provider;
let connectionId;

// ---- what the model answers ------------------------------------------------------------

// Long enough (about 2.4 s) that a busy machine still finds the turn
// running after it has seen the thinking grow.
const THINKING = Array.from({ length: 40 }, (_, i) => `step ${i + 1}; `);
const ANSWER = ["The answer ", "is **forty-two**", ", as computed."];
const SLOW_COUNT = Array.from({ length: 300 }, (_, i) => `${i + 1}, `);

// Payloads that would each leave a mark if they ran. The page's policy also
// refuses inline script; the sanitiser must not depend on it.
const XSS_CORPUS = [
  "<script>window.__pwned = 'script'</script>",
  "<img src=x onerror=\"window.__pwned='img'\">",
  "<svg><script>window.__pwned='svg'</script></svg>",
  "<svg onload=\"window.__pwned='svg-onload'\"><circle r=4 /></svg>",
  "<a href=\"javascript:window.__pwned='js-link'\">js link</a>",
  "[md js link](javascript:window.__pwned='md-link')",
  "<a href=\"data:text/html,<script>alert(1)</script>\">data link</a>",
  "<iframe src=\"javascript:window.__pwned='iframe'\"></iframe>",
  "<div onclick=\"window.__pwned='div'\" style=\"height:20px\">click me</div>",
  "<div data-overlay style=\"position:fixed;inset:0;z-index:9999;background:red\">cover</div>",
  "<style>body { display: none }</style>",
  "<form action=\"javascript:void(0)\"><input name=q></form>",
  "<base href=\"https://evil.example/\"><meta http-equiv=refresh content=\"0;url=https://evil.example\">",
  "<b>unclosed <i>tags <a href=\"https://example.com/unclosed\" onmouseover=\"window.__pwned='hover'\">x",
  "",
  "A [docs link](https://example.com/docs) and a bare https://example.org/auto link and a [relative](other.html).",
].join("\n\n");

// Two fences in two languages, the first the largest grammar the chat sees
// most, each arriving in pieces.
const CODE_ANSWER = ["Here:\n\n```ts\nexport const answer: number = ", "42\n```\n\n",
  "```python\ndef twice(x):\n    return ", "2 * x\n```\n\nDone."];

// Several window heights, arriving at once: the page lays out at one go
// paragraphs it has never drawn before.
const LONG_ANSWER = Array.from({ length: 40 },
  (_, i) => `Paragraph ${i + 1} of a long answer, long enough to wrap onto a second line in the chat's column.`)
  .join("\n\n");

function replyFor(body) {
  const text = lastUserText(body);
  const afterTool = (body.messages ?? []).at(-1)?.role === "tool";
  if (text.startsWith("Think then answer")) return { thinking: THINKING, text: ANSWER, delayMs: 60 };
  if (text.startsWith("Write the notes")) {
    return afterTool ? { text: ["Written."] }
      : { toolCall: { id: "call_write", name: "write_file", arguments: { path: "notes.md", content: "# Notes\n" } } };
  }
  if (text.startsWith("Count slowly")) return { text: SLOW_COUNT, delayMs: 50 };
  if (text.startsWith("Show the corpus")) return { text: [XSS_CORPUS] };
  if (text.startsWith("Show some code")) return { text: CODE_ANSWER };
  if (text.startsWith("Write at length")) return { text: [LONG_ANSWER] };
  return { text: ["Hello."] };
}

// ---- the page --------------------------------------------------------------------------

const all = (selector) => session.executeScript(
  "return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim());", selector);
const count = async (selector) => (await all(selector)).length;
const lastText = async (selector) => (await all(selector)).at(-1) ?? null;
const streaming = () => count("[data-message][data-streaming]");

async function promptBox() {
  return session.findElement(By.css("textarea[placeholder='Ask anything…']"));
}

async function type(...keys) {
  await (await promptBox()).sendKeys(...keys);
}

async function clickButton(text, within = "body") {
  const clicked = await session.executeScript(`
    const button = [...document.querySelectorAll(arguments[0] + ' button')]
      .find((b) => b.innerText.trim() === arguments[1] && !b.disabled);
    if (!button) return false;
    button.click();
    return true;`, within, text);
  assert.ok(clicked, `a button "${text}" in ${within}`);
}

// Opens a picker's menu and chooses the entry whose text starts with `label`.
async function choose(picker, label) {
  await session.findElement(By.css(`[data-picker='${picker}']`)).click();
  const item = await eventually(() => session.executeScript(`
    return [...document.querySelectorAll('[role^=menuitem]')]
      .find((e) => e.innerText.trim().startsWith(arguments[0])) ?? null;`, label), `the ${label} entry`);
  await item.click();
}

async function waitForTurnEnd(what) {
  await eventually(async () => (await streaming()) === 0, `${what}: the turn ends`, 60000);
}

const reloadChat = () => reloadPage(session,
  { route: "/", ready: "return !!document.querySelector('[data-view=chat] textarea');" });

before(async () => {
  provider = await startProvider(replyFor);
  harness = await startHarness();
  driver = await startDriver(harness.env());
  session = await openSession(binary, driver.port);
  assert.deepEqual(await invoke(session, "set_analytics_enabled", { enabled: false }), { ok: null });
  const profile = await setUpLoopbackAgent(session, provider, { name: "Scout" });
  connectionId = `local:${profile.id}`;
  await reloadChat();
  await eventually(async () => (await all("h1")).includes("what's up?"), "the greeting");
});

after(async () => {
  await closeWindowTest({ session, driver, harness });
  if (provider) await provider.stop();
});

// ---- the flows --------------------------------------------------------------------------

test("the footer names the agent in full beside a long work folder, which is the part cut", async () => {
  const footer = await eventually(() => session.executeScript(`
    const footer = document.querySelector('[data-chat-footer]');
    if (!footer || !footer.textContent.includes('/workspace')) return null;
    const [name] = footer.children;
    return { name: name.textContent, nameCut: name.scrollWidth > name.clientWidth,
      folderCut: [...footer.children].some((c) => c.title && c.scrollWidth > c.clientWidth) };`),
  "the footer shows the work folder");
  assert.deepEqual(footer, { name: "Scout", nameCut: false, folderCut: true });
});

test("a prompt streams its thinking open, then its answer, and the thinking closes at the end", async () => {
  await type("Think then answer", Key.ENTER);
  await eventually(async () => (await lastText("[data-message='user']"))?.includes("Think then answer"),
    "the user's message");
  assert.equal(await (await promptBox()).getAttribute("value"), "", "the prompt box is emptied at once");
  // While the reply streams its thinking block opens by itself and grows.
  const seen = new Set();
  await eventually(async () => {
    const thinking = await lastText("[data-thinking-text]");
    if (thinking) seen.add(thinking);
    return seen.size >= 2;
  }, "the thinking streams in the open block", 30000);
  // Nothing typed while it streams: the button stops the turn.
  assert.equal(await session.findElement(By.css("[data-send-button]")).getAttribute("aria-label"), "Stop");
  await saveScreenshot(session, "chat_streaming_thinking.png");
  await waitForTurnEnd("thinking and answer");
  const answer = await lastText("[data-message='assistant'] [data-markdown]");
  assert.equal(answer, "The answer is forty-two, as computed.");
  assert.equal(await session.executeScript(
    "return [...document.querySelectorAll('[data-message=assistant] [data-markdown] strong')].at(-1)?.innerText;"),
  "forty-two");
  assert.equal(await count("[data-thinking-text]"), 0, "the thinking block closed when the turn ended");
  assert.ok((await all("[data-thinking]")).at(-1).includes("Thinking"));
  await saveScreenshot(session, "chat_answer.png");
});

test("behind a transcript the backdrop holds still as a picture, its dots kept out of the column", async () => {
  // A still canvas, or a masked element, behind the transcript would make
  // WebKit without a graphics card repaint the whole view for any change in
  // front of it; the figure is therefore a picture with the mask drawn in.
  const backdrop = await eventually(() => session.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const picture = document.querySelector('[data-backdrop-picture]');
    const canvas = document.querySelector('[data-view=chat] canvas');
    if (!picture || !canvas) { done(null); return; }
    const url = getComputedStyle(picture).backgroundImage.replace(/^url\\("?|"?\\)$/g, '');
    const image = new Image();
    image.onerror = () => done({ error: 'the picture does not load' });
    image.onload = () => {
      const scratch = document.createElement('canvas');
      scratch.width = image.width;
      scratch.height = image.height;
      const context = scratch.getContext('2d');
      context.drawImage(image, 0, 0);
      const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
      const half = (window.innerWidth >= 64 * rem ? 28 : 24) * rem;
      const scale = image.width / picture.clientWidth;
      const from = Math.max(0, Math.round((picture.clientWidth / 2 - half) * scale));
      const to = Math.min(image.width, Math.round((picture.clientWidth / 2 + half) * scale));
      const column = context.getImageData(from, 0, to - from, image.height).data;
      let dotsInColumn = 0;
      for (let i = 3; i < column.length; i += 4) if (column[i] !== 0) dotsInColumn += 1;
      done({ canvasShown: getComputedStyle(canvas).display !== 'none', stretched: scale > 0, dotsInColumn });
    };
    image.src = url;`), "the backdrop's picture");
  assert.deepEqual(backdrop, { canvasShown: false, stretched: true, dotsInColumn: 0 });
});

test("a tool call asks in the transcript; allowed, it runs and the answer follows", async () => {
  await type("Write the notes", Key.ENTER);
  await eventually(async () => (await count("[data-permission-prompt]")) === 1, "the permission prompt");
  const prompt = await lastText("[data-permission-prompt]");
  for (const label of ["Allow", "Always allow", "Reject", "Always reject"]) assert.ok(prompt.includes(label), prompt);
  assert.ok((await lastText("[data-tool-block]")).includes("notes.md"));
  await saveScreenshot(session, "chat_permission.png");
  await clickButton("Allow", "[data-permission-prompt]");
  await waitForTurnEnd("the allowed tool");
  assert.equal(await session.executeScript(
    "return [...document.querySelectorAll('[data-tool-block]')].at(-1).dataset.status;"), "completed");
  assert.equal(await count("[data-permission-prompt]"), 0);
  assert.equal(await lastText("[data-message='assistant'] [data-markdown]"), "Written.");
  const folder = await invoke(session, "get_connection_work_dir", { connectionId });
  assert.equal(readFileSync(join(folder.ok, "notes.md"), "utf8"), "# Notes\n");
});

test("the stop button ends a streaming answer and keeps what arrived", async () => {
  await type("Count slowly", Key.ENTER);
  await eventually(async () => (await lastText("[data-message='assistant'] [data-markdown]"))?.includes("3, "),
    "the count starts");
  assert.equal(await session.findElement(By.css("[data-send-button]")).getAttribute("aria-label"), "Stop");
  await session.findElement(By.css("[data-send-button]")).click();
  await waitForTurnEnd("the stopped count");
  const partial = await lastText("[data-message='assistant'] [data-markdown]");
  assert.ok(!partial.includes("300,"), "the count was cut short");
  assert.equal(await session.findElement(By.css("[data-send-button]")).getAttribute("aria-label"), "Send");
});

test("keyboard: Shift+Enter breaks the line, Enter sends; while streaming Enter on spaces stops, on text interrupts", async () => {
  const users = await count("[data-message='user']");
  await type("line one");
  await session.actions().keyDown(Key.SHIFT).sendKeys(Key.ENTER).keyUp(Key.SHIFT).perform();
  await type("line two");
  assert.equal(await (await promptBox()).getAttribute("value"), "line one\nline two");
  assert.equal(await count("[data-message='user']"), users, "Shift+Enter sent nothing");
  await type(Key.ENTER);
  await eventually(async () => (await lastText("[data-message='user']")) === "line one\nline two",
    "the two-line message, its line break kept");
  await waitForTurnEnd("the two-line message");

  await type("Count slowly again", Key.ENTER);
  await eventually(async () => (await streaming()) > 0, "the count streams");
  await type("   ", Key.ENTER);
  await waitForTurnEnd("Enter on spaces");
  assert.equal(await count("[data-message='user']"), users + 2, "spaces sent no message");

  await type("Count slowly once more", Key.ENTER);
  await eventually(async () => (await lastText("[data-message='assistant'] [data-markdown]"))?.includes("2, "),
    "the third count streams");
  await type("Think then answer, after the interruption", Key.ENTER);
  await eventually(async () => (await lastText("[data-message='user']"))?.startsWith("Think then answer, after"),
    "the interrupting message is sent");
  await waitForTurnEnd("the interrupting message");
  assert.equal(await lastText("[data-message='assistant'] [data-markdown]"), "The answer is forty-two, as computed.");
});

test("model output cannot run script or navigate the window; its links open outside", async () => {
  const page = await session.getCurrentUrl();
  await type("Show the corpus", Key.ENTER);
  await waitForTurnEnd("the corpus");
  await eventually(async () => (await lastText("[data-message='assistant'] [data-markdown]"))?.includes("docs link"),
    "the corpus is shown");
  const markdown = "[...document.querySelectorAll('[data-message=assistant] [data-markdown]')].at(-1)";
  const findings = await session.executeScript(`
    const root = ${markdown};
    const elements = [...root.querySelectorAll('*')];
    return {
      pwned: window.__pwned ?? null,
      scripts: root.querySelectorAll('script, iframe, object, embed, base, meta, form').length,
      handlers: elements.flatMap((e) => [...e.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name)),
      badLinks: [...root.querySelectorAll('[href], [src], [action]')]
        .map((e) => e.getAttribute('href') ?? e.getAttribute('src') ?? e.getAttribute('action'))
        .filter((v) => /^\\s*(javascript|data|vbscript):/i.test(v)),
      links: [...root.querySelectorAll('a[href]')].map((a) => [a.innerText, a.getAttribute('href'), a.target]),
    };`);
  assert.deepEqual({ ...findings, links: undefined },
    { pwned: null, scripts: 0, handlers: [], badLinks: [], links: undefined }, JSON.stringify(findings));
  assert.ok(findings.links.some(([text, href]) => text === "docs link" && href === "https://example.com/docs"),
    JSON.stringify(findings.links));
  assert.ok(findings.links.some(([, href]) => href === "https://example.org/auto"), "a bare URL becomes a link");
  // An element placed over the window stays in the answer's flow, inside its box.
  const overlay = await session.executeScript(`
    const box = ${markdown}.getBoundingClientRect();
    const element = ${markdown}.querySelector('[data-overlay]');
    const cover = element?.getBoundingClientRect();
    return cover ? { inside: cover.top >= box.top - 1 && cover.bottom <= box.bottom + 1,
      position: getComputedStyle(element).position, body: getComputedStyle(document.body).display } : null;`);
  assert.deepEqual(overlay, { inside: true, position: "static", body: "block" });
  await saveScreenshot(session, "chat_xss_corpus.png");

  // Plain clicks on every kind of link: nothing runs, the window stays.
  for (const text of ["js link", "md js link", "data link", "click me", "relative", "docs link"]) {
    await session.executeScript(`
      const target = [...${markdown}.querySelectorAll('a, div')].find((e) => e.innerText.trim() === arguments[0]);
      target?.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }));`, text);
  }
  await eventually(() => openedUrls(harness.home).includes("https://example.com/docs"),
    "the docs link opens outside the application");
  assert.equal(await session.getCurrentUrl(), page);
  assert.equal(await session.executeScript("return window.__pwned ?? null;"), null);
  assert.deepEqual(openedUrls(harness.home), ["https://example.com/docs"]);
});

test("code in an answer is highlighted by the highlighting worker the page's policy admits", async () => {
  await type("Show some code", Key.ENTER);
  await waitForTurnEnd("the code answer");
  // Code is highlighted once on screen: shown plain at first, then coloured
  // once the worker answers.
  let seen = null;
  const fences = await eventually(async () => {
    const found = seen = await session.executeScript(`
      const scroller = document.querySelector('[data-transcript]');
      scroller.scrollTop = scroller.scrollHeight;
      const root = [...document.querySelectorAll('[data-message=assistant] [data-markdown]')].at(-1);
      return [...(root?.querySelectorAll('pre') ?? [])].map((pre) => ({
        shiki: pre.classList.contains('shiki'),
        text: pre.textContent,
        tokens: [...pre.querySelectorAll('.line > span[style*="color:"]')].map((s) => s.textContent),
      }));`);
    return found.length === 2 && found.every((fence) => fence.shiki) ? found : null;
  }, "both fences highlighted", 30000).catch(async (error) => {
    await saveScreenshot(session, "chat_highlight_failed.png");
    assert.fail(`${error.message}: ${JSON.stringify(seen)}`);
  });
  assert.deepEqual(fences.map(({ text }) => text),
    ["export const answer: number = 42", "def twice(x):\n    return 2 * x"]);
  // Token by token, as the grammars split them (the window's engine once ran
  // the TypeScript grammar into a single token).
  assert.deepEqual(fences.map(({ tokens }) => tokens), [
    ["export", " const", " answer", ":", " number", " =", " 42"],
    ["def", " twice", "(x):", "    return", " 2", " *", " x"],
  ]);
  await saveScreenshot(session, "chat_highlighted_code.png");
});

test("the transcript follows each long answer to its end, turn after turn", async () => {
  const distanceToEnd = () => session.executeScript(`
    const scroller = document.querySelector('[data-transcript]');
    return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight;`);
  for (const turn of [1, 2]) {
    await type(`Write at length ${turn}`, Key.ENTER);
    await waitForTurnEnd(`long answer ${turn}`);
    await eventually(async () => (await lastText("[data-message='assistant'] [data-markdown]"))?.endsWith(
      "Paragraph 40 of a long answer, long enough to wrap onto a second line in the chat's column."),
    `long answer ${turn} in full`);
    // Settled: the last frames have been drawn and laid out.
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.ok(await distanceToEnd() <= 1, `turn ${turn}: at the end, ${await distanceToEnd()} px short of it`);
  }
  await saveScreenshot(session, "chat_followed_to_end.png");
});

test("switching model and mode applies to the selected session's next turn", async () => {
  await choose("model", `${MODEL}-large`);
  await eventually(async () => (await lastText("[data-model-badge]")) === `${MODEL}-large`, "the header's model");
  await choose("mode", "Architect");
  await eventually(async () => (await lastText("[data-picker='mode']"))?.includes("Architect"), "the mode button");
  const before = provider.requests.length;
  await type("Hello after the switch", Key.ENTER);
  // The turn may not show as streaming yet: wait for its request first.
  await eventually(() => provider.requests.length > before, "the turn's request reaches the model");
  await waitForTurnEnd("after the switch");
  const request = provider.requests[before];
  assert.equal(request.model, `${MODEL}-large`);
  const tools = (request.tools ?? []).map((tool) => tool.function?.name);
  assert.ok(tools.includes("read_file"), tools.join(", "));
  assert.ok(!tools.includes("write_file"), "architect mode offers no writing tool");
  await saveScreenshot(session, "chat_switched.png");
});

test("a session reopened after a reload shows its transcript, thinking closed", async () => {
  await reloadChat();
  const row = await eventually(() => session.executeScript(`
    return [...document.querySelectorAll('[data-session-row]')]
      .find((r) => r.innerText.includes('Think then answer')) ?? null;`),
  "the first session's row");
  await row.click();
  await eventually(async () => (await lastText("[data-message='user']")) !== null, "the transcript");
  // The first message is off screen, where the page skips its rendering: its text content still holds.
  assert.equal(await session.executeScript(
    "return document.querySelector('[data-message=user]').textContent.trim();"), "Think then answer");
  assert.ok(await session.executeScript(
    "return [...document.querySelectorAll('[data-markdown]')].some((m) => m.textContent.includes('The answer is forty-two'));"));
  assert.equal(await count("[data-thinking-text]"), 0);
  await saveScreenshot(session, "chat_reopened.png");
});
