// The window benchmarks: velmoran-studio beside a bare GTK + WebKitGTK window
// (bare_webview_window), both launched by WebKitWebDriver on the same private
// display and bus in the same run. Prints, for each, the figure and its goal:
//   - process start to first contentful paint (goal: within 1.2x the bare window's);
//   - events per second into the page, order checked (goal: at least 50,000;
//     the bare window hands over one script call per event);
//   - idle memory of all the processes, 5 s after the page loaded (goal:
//     within 1.2x the bare window's).
// Usage: node bench_window.mjs VELMORAN_STUDIO BARE_WEBVIEW_WINDOW [ROUNDS]
// Build both in Release: cmake -S . -B build-bench -G Ninja
//   -DCMAKE_BUILD_TYPE=Release -DVELMORAN_BUILD_BENCH=ON && cmake --build build-bench
import { readFileSync, realpathSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  descendants, eventually, processesRunning, sleep, startDriver, startHarness,
} from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { Builder } = createRequire(join(here, "..", "package.json"))("selenium-webdriver");

const [appArg, bareArg, roundsArg] = process.argv.slice(2);
if (!appArg || !bareArg) {
  console.error("usage: node bench_window.mjs VELMORAN_STUDIO BARE_WEBVIEW_WINDOW [ROUNDS]");
  process.exit(2);
}
const app = { name: "velmoran-studio", binary: realpathSync(appArg), browserName: "velmoran-studio" };
const bare = { name: "bare window", binary: realpathSync(bareArg), browserName: "bare-webview-window" };
const rounds = Number(roundsArg ?? 5);
const EVENTS = 100000;
let driverPid;

const clockTicks = 100; // USER_HZ on Linux
function processStartEpochMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const startTicks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
  const uptimeSeconds = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return Date.now() - (uptimeSeconds - startTicks / clockTicks) * 1000;
}

function memoryOf(pid) {
  let rss = 0;
  let pss = 0;
  for (const { pid: member } of [{ pid }, ...descendants(pid)]) {
    try {
      const rollup = readFileSync(`/proc/${member}/smaps_rollup`, "utf8");
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
    } catch {
      // a helper that ended meanwhile
    }
  }
  return { rssMb: rss / 1024, pssMb: pss / 1024 };
}

async function session(target, driverPort) {
  return new Builder()
    .usingServer(`http://127.0.0.1:${driverPort}`)
    .withCapabilities({ browserName: target.browserName,
      "webkitgtk:browserOptions": { binary: target.binary, args: [] } })
    .build();
}

async function firstPaint(target, driverPort) {
  const driver = await session(target, driverPort);
  try {
    const [pid] = processesRunning(target.binary, driverPid);
    const started = processStartEpochMs(pid);
    const paint = await eventually(() => driver.executeScript(`
      const entry = performance.getEntriesByName('first-contentful-paint')[0];
      return entry ? performance.timeOrigin + entry.startTime : null;`), "the first contentful paint", 60000);
    return paint - started;
  } finally {
    await driver.quit();
  }
}

async function eventRate(target, driverPort) {
  const driver = await session(target, driverPort);
  try {
    await eventually(() => driver.executeScript("return document.readyState === 'complete';"), "loaded");
    const script = target === app ? `
      const api = window.__VELMORAN__;
      let next = 0, inOrder = true;
      return new Promise((resolve) => {
        let started;
        api.listen('bench:event', (event) => {
          if (event.payload !== next) inOrder = false;
          if (++next === arguments[0]) resolve({ ms: performance.now() - started, inOrder, count: next });
        }).then(() => {
          started = performance.now();
          api.invoke('plugin:test|emit_events', { event: 'bench:event', count: arguments[0] });
        });
      });` : `
      let next = 0, inOrder = true;
      return new Promise((resolve) => {
        const started = performance.now();
        window.__benchEvent = (index) => {
          if (index !== next) inOrder = false;
          if (++next === arguments[0]) resolve({ ms: performance.now() - started, inOrder, count: next });
        };
        window.webkit.messageHandlers.bench.postMessage({ count: arguments[0] });
      });`;
    const outcome = await driver.executeScript(script, EVENTS);
    if (!outcome.inOrder || outcome.count !== EVENTS) throw new Error(`${target.name}: events out of order`);
    return EVENTS / (outcome.ms / 1000);
  } finally {
    await driver.quit();
  }
}

async function idleMemory(target, driverPort) {
  const driver = await session(target, driverPort);
  try {
    await eventually(() => driver.executeScript("return document.readyState === 'complete';"), "loaded");
    await sleep(5000);
    const [pid] = processesRunning(target.binary, driverPid);
    return memoryOf(pid);
  } finally {
    await driver.quit();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const harness = await startHarness();
const driver = await startDriver(harness.env());
driverPid = driver.process.pid;
try {
  const paints = { [app.name]: [], [bare.name]: [] };
  const rates = { [app.name]: [], [bare.name]: [] };
  const memory = { [app.name]: [], [bare.name]: [] };
  for (let round = 0; round < rounds; round++) {
    // Alternating, so drift in the machine's load hits both alike.
    for (const target of round % 2 === 0 ? [app, bare] : [bare, app]) {
      paints[target.name].push(await firstPaint(target, driver.port));
      await sleep(500);
    }
  }
  for (let round = 0; round < Math.min(rounds, 3); round++) {
    for (const target of [app, bare]) rates[target.name].push(await eventRate(target, driver.port));
    for (const target of [app, bare]) memory[target.name].push(await idleMemory(target, driver.port));
  }

  const appPaint = median(paints[app.name]);
  const barePaint = median(paints[bare.name]);
  console.log(`first contentful paint (median of ${rounds}, from process start):`);
  console.log(`  velmoran-studio ${appPaint.toFixed(0)} ms, bare window ${barePaint.toFixed(0)} ms, ` +
    `ratio ${(appPaint / barePaint).toFixed(2)} (goal <= 1.20)`);
  const appRate = median(rates[app.name]);
  const bareRate = median(rates[bare.name]);
  console.log(`events into the page, ${EVENTS} in order (median):`);
  console.log(`  velmoran-studio ${Math.round(appRate)}/s (goal >= 50000), ` +
    `bare window one call per event ${Math.round(bareRate)}/s`);
  const appMemory = median(memory[app.name].map((m) => m.rssMb));
  const bareMemory = median(memory[bare.name].map((m) => m.rssMb));
  const appPss = median(memory[app.name].map((m) => m.pssMb));
  const barePss = median(memory[bare.name].map((m) => m.pssMb));
  console.log("idle memory of all processes, 5 s after load (median):");
  console.log(`  velmoran-studio RSS ${appMemory.toFixed(0)} MB, PSS ${appPss.toFixed(0)} MB; ` +
    `bare window RSS ${bareMemory.toFixed(0)} MB, PSS ${barePss.toFixed(0)} MB; ` +
    `ratio RSS ${(appMemory / bareMemory).toFixed(2)}, PSS ${(appPss / barePss).toFixed(2)} (goal <= 1.20)`);
} finally {
  for (const left of [...processesRunning(app.binary, driverPid),
    ...processesRunning(bare.binary, driverPid)]) {
    process.kill(left, "SIGKILL");
  }
  await driver.stop();
  await harness.stop();
}
