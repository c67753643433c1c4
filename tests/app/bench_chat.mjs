// How the chat view keeps up, measured in the real window under Xvfb:
// 1. a 100 KB answer streamed in 10,000 chunks by a loopback model: the time
//    from Enter to the frame that shows its last word, and the longest frame
//    while it streams (goal: none over 50 ms); then, code being highlighted
//    in a worker after it is shown, the time until every fence is coloured
//    and the longest frame meanwhile (same goal);
// 2. opening a stored session of 2,000 messages with code blocks: the time
//    from the click on its row to the frame that shows its last message
//    (goal: within 1 s), and the longest frame meanwhile.
// Each figure is printed beside its goal; a wrong result (text missing) fails.
//
// Usage: node tests/app/bench_chat.mjs PATH_TO_VELMORAN_STUDIO
//   (a Release build measures what users get: see the README.)
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { readdirSync, readFileSync, realpathSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, Key, eventually, invoke, openSession, reloadPage, startDriver, startHarness } from "./support.mjs";
import { lastUserText, setUpLoopbackAgent, startProvider } from "./loopback_provider.mjs";

const FRAME_GOAL_MS = 50;
const OPEN_GOAL_MS = 1000;
const CHUNKS = 10000;
const SESSION_MESSAGES = 2000;

// ~100 KB of Markdown: paragraphs, lists and fenced code, ending in a marker.
function longAnswer() {
  const sections = [];
  for (let i = 1; sections.join("").length < 99000; i += 1) {
    sections.push(`## Part ${i}\n\nThis paragraph explains step ${i} of the plan in plain words, `
      + `with *some emphasis* and \`inline code\`.\n\n- first point of ${i}\n- second point of ${i}\n\n`
      + "```ts\n" + `export function step${i}(input: number): number {\n  return input * ${i} + 1\n}\n` + "```\n\n");
  }
  return `${sections.join("")}The last word is END-OF-ANSWER.`;
}

function chunksOf(text, count) {
  const size = Math.ceil(text.length / count);
  return Array.from({ length: count }, (_, i) => text.slice(i * size, (i + 1) * size)).filter((c) => c !== "");
}

const ANSWER = longAnswer();
const ANSWER_CHUNKS = chunksOf(ANSWER, CHUNKS);

function replyFor(body) {
  return lastUserText(body).startsWith("Stream the long answer") ? { text: ANSWER_CHUNKS } : { text: ["Hello."] };
}

// Runs in the page: watches every frame until every code block of the page
// is highlighted and returns the figures.
const HIGHLIGHTED = `
  const finish = arguments[arguments.length - 1];
  const t0 = performance.now();
  let last = t0;
  let longest = 0;
  const tick = (now) => {
    longest = Math.max(longest, now - last);
    last = now;
    const fences = document.querySelectorAll('[data-markdown] pre');
    if (fences.length > 0 && document.querySelectorAll('[data-markdown] pre.shiki').length === fences.length) {
      finish({ elapsed: now - t0, longest, fences: fences.length });
      return;
    }
    if (now - t0 > 60000) { finish({ timedOut: true }); return; }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

// Runs in the page: presses Enter in the prompt box (or clicks the row) at
// t0, watches every frame until `done()` holds and returns the figures.
const MEASURE = `
  const finish = arguments[arguments.length - 1];
  const [action, selector, marker] = arguments;
  // The streaming mark is looked at first: reading a 100 KB answer's text
  // on every frame would cost the frames being measured.
  const isDone = () => {
    if (document.querySelector('[data-message][data-streaming]') !== null) return false;
    const shown = [...document.querySelectorAll('[data-message=assistant] [data-markdown]')].at(-1);
    return !!shown && shown.textContent.includes(marker);
  };
  let last = performance.now();
  let longest = 0;
  let frames = 0;
  const gaps = [];
  const t0 = last;
  const tick = (now) => {
    longest = Math.max(longest, now - last);
    gaps.push(Math.round(now - last));
    last = now;
    frames += 1;
    if (isDone()) {
      requestAnimationFrame((painted) => finish({ elapsed: painted - t0, longest: Math.max(longest, painted - last), frames,
        over: gaps.filter((gap) => gap > 50).length, gaps: gaps.slice(0, 40) }));
      return;
    }
    if (now - t0 > 120000) { finish({ timedOut: true, frames }); return; }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const target = document.querySelector(selector);
  if (action === 'enter') {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
  } else {
    target.click();
  }`;

function findFiles(root, suffix) {
  const found = [];
  for (const name of readdirSync(root)) {
    const path = join(root, name);
    if (statSync(path).isDirectory()) found.push(...findFiles(path, suffix));
    else if (name.endsWith(suffix)) found.push(path);
  }
  return found;
}

// A stored session of `count` messages, written beside a real one the way
// the engine writes them: its lines are the real turn's, with other texts.
function writeLongSession(historyJson) {
  const template = readFileSync(historyJson, "utf8");
  const log = readFileSync(historyJson.replace(/\.json$/, ".jsonl"), "utf8").trim().split("\n");
  const userLine = log.find((line) => line.includes("Warm up"));
  const replyLine = log.find((line) => line.includes("Hello."));
  assert.ok(userLine && replyLine, "the warm-up turn is stored");
  const escape = (text) => JSON.stringify(text).slice(1, -1);
  const lines = [];
  for (let i = 1; i <= SESSION_MESSAGES / 2; i += 1) {
    lines.push(userLine.replace("Warm up", escape(`Question ${i}: how does step ${i} work?`)));
    const reply = `Step ${i} works like this:\n\n\`\`\`ts\nexport const step${i} = (x: number) => x * ${i}\n\`\`\`\n\n`
      + `It returns the input times ${i}. Done ${i}.`;
    lines.push(replyLine.replace("Hello.", escape(reply)));
  }
  const oldId = JSON.parse(template).meta.id;
  const id = randomUUID();
  const meta = template.replaceAll(oldId, id).replace(/"title": "[^"]*"/, '"title": "Long session"');
  writeFileSync(historyJson.replace(`${oldId}.json`, `${id}.jsonl`), `${lines.join("\n")}\n`);
  writeFileSync(historyJson.replace(`${oldId}.json`, `${id}.json`), meta);
  return id;
}

function verdict(value, goal) {
  return value <= goal ? "goal met" : "GOAL MISSED";
}

async function main() {
  const binary = realpathSync(process.argv[2] ?? "");
  const provider = await startProvider(replyFor);
  const harness = await startHarness();
  const driver = await startDriver(harness.env());
  let session;
  try {
    session = await openSession(binary, driver.port);
    // The measuring scripts wait for their figures up to two minutes.
    await session.manage().setTimeouts({ script: 130000 });
    await invoke(session, "set_analytics_enabled", { enabled: false });
    await setUpLoopbackAgent(session, provider, { name: "Bench" });
    await reloadPage(session,
  { route: "/", ready: "return !!document.querySelector('[data-view=chat] textarea');" });
    const box = await session.findElement(By.css("[data-view=chat] textarea"));

    // A first turn starts the agent and leaves a stored session to copy.
    await box.sendKeys("Warm up", Key.ENTER);
    await eventually(() => session.executeScript(
      "return [...document.querySelectorAll('[data-markdown]')].some((m) => m.innerText.includes('Hello.'))"
      + " && !document.querySelector('[data-streaming]');"), "the warm-up answer", 60000);

    await box.sendKeys("Stream the long answer");
    const stream = await session.executeAsyncScript(MEASURE, "enter", "[data-view=chat] textarea", "END-OF-ANSWER");
    assert.ok(!stream.timedOut, "the long answer was shown within two minutes");
    console.log(`stream ${(ANSWER.length / 1000).toFixed(0)} KB in ${ANSWER_CHUNKS.length} chunks: `
      + `time to last paint ${stream.elapsed.toFixed(0)} ms over ${stream.frames} frames; `
      + `longest frame ${stream.longest.toFixed(1)} ms (goal: at most ${FRAME_GOAL_MS} ms, `
      + `${verdict(stream.longest, FRAME_GOAL_MS)}); ${stream.over} frames over ${FRAME_GOAL_MS} ms`);
    if (process.env.BENCH_GAPS) console.log(JSON.stringify(stream.gaps));
    const colours = await session.executeAsyncScript(HIGHLIGHTED);
    assert.ok(!colours.timedOut, "the answer's code was highlighted within a minute");
    console.log(`then its ${colours.fences} code blocks highlighted after ${colours.elapsed.toFixed(0)} ms more; `
      + `longest frame ${colours.longest.toFixed(1)} ms (goal: at most ${FRAME_GOAL_MS} ms, `
      + `${verdict(colours.longest, FRAME_GOAL_MS)})`);

    const [stored] = findFiles(harness.home.data, ".json").filter((path) =>
      /[0-9a-f-]{36}\.json$/.test(path) && readFileSync(path, "utf8").includes("Warm up"));
    assert.ok(stored, "the warm-up session's metadata file");
    const id = writeLongSession(stored);
    const rowSelector = `[data-session-row][data-session-id='${id}']`;
    await eventually(async () => (await session.findElements(By.css(rowSelector))).length === 1,
      "the long session is listed", 30000);
    const open = await session.executeAsyncScript(MEASURE, "click", `${rowSelector} > button`,
      `Done ${SESSION_MESSAGES / 2}.`);
    if (open.timedOut) {
      console.error(await session.executeScript(
        "return [document.querySelectorAll('[data-message]').length, document.querySelector('[data-session-error]')?.textContent, [...document.querySelectorAll('[data-markdown]')].at(-1)?.textContent.slice(-200)]"));
    }
    assert.ok(!open.timedOut, "the long session opened within two minutes");
    console.log(`open a session of ${SESSION_MESSAGES} messages with code blocks: usable after `
      + `${open.elapsed.toFixed(0)} ms (goal: within ${OPEN_GOAL_MS} ms, ${verdict(open.elapsed, OPEN_GOAL_MS)}); `
      + `longest frame ${open.longest.toFixed(1)} ms`);
  } finally {
    if (session) await session.quit().catch(() => {});
    await driver.stop();
    await harness.stop();
    await provider.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
