// The application's end: SIGTERM, SIGINT and SIGHUP leave no process of its
// behind (WebKit's own processes, and a process group the engine started
// together with a grandchild only a group kill reaches). Outside test mode
// the inspector server variables never open a port.
// Usage: node termination_test.mjs PATH_TO_VELMORAN_STUDIO UI_DIST_DIR
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import {
  commandLine, descendants, eventually, freePort, invoke, isRunning, openSession, parseArguments,
  portIsOpen, processesRunning, sanitizerReports, sleep, startDriver, startHarness, windowsTitled,
} from "./support.mjs";

const { binary } = parseArguments();
let harness;

before(async () => {
  harness = await startHarness();
});

after(async () => {
  if (harness) await harness.stop();
});

for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
  test(`${signal} ends the application and every process it started`, async () => {
    const driver = await startDriver(harness.env());
    try {
      const session = await openSession(binary, driver.port);
      const started = await invoke(session, "plugin:test|spawn_process_group");
      assert.ok(started.ok, JSON.stringify(started));
      const [app] = processesRunning(binary, driver.process.pid);
      assert.ok(app, "the application runs");
      const family = descendants(app);
      assert.ok(isRunning(started.ok.grandchildPid), "the grandchild runs");
      assert.ok(family.some((p) => p.pid === started.ok.grandchildPid), "the grandchild is the app's");
      assert.ok(family.some((p) => /WebKitWebProcess/.test(commandLine(p.pid))), "the web process is the app's");

      process.kill(app, signal);
      await eventually(() => !isRunning(app), "the application has ended", 30000);
      await eventually(() => family.every((p) => !isRunning(p.pid, p.start)),
        "every process it started has ended", 15000);
      assert.deepEqual(sanitizerReports(harness.home), []);
    } finally {
      for (const left of processesRunning(binary, driver.process.pid)) process.kill(left, "SIGKILL");
      await driver.stop();
    }
  });
}

test("the web process runs in WebKit's sandbox", async () => {
  const driver = await startDriver(harness.env());
  try {
    const session = await openSession(binary, driver.port);
    const [app] = processesRunning(binary, driver.process.pid);
    const family = descendants(app).map((p) => commandLine(p.pid));
    assert.ok(family.some((line) => /^\S*bwrap .* -- \S*WebKitWebProcess /.test(line)),
      `bubblewrap runs the web process: ${family.join(" | ")}`);
    await session.quit();
  } finally {
    for (const left of processesRunning(binary, driver.process.pid)) process.kill(left, "SIGKILL");
    await driver.stop();
  }
});

test("a restart runs the program again in place, with a new window and page", async () => {
  const driver = await startDriver(harness.env());
  try {
    const session = await openSession(binary, driver.port);
    const [app] = processesRunning(binary, driver.process.pid);
    const webProcesses = () => descendants(app)
      .filter((p) => /^\S*WebKitWebProcess /.test(commandLine(p.pid))).map((p) => p.pid);
    const before = webProcesses();
    assert.ok(before.length > 0, "the page has its web process");
    await invoke(session, "plugin:process|restart").catch(() => {});
    await eventually(() => {
      const now = webProcesses();
      return now.length > 0 && now.every((pid) => !before.includes(pid));
    }, "the restarted program has a web process of its own", 60000);
    assert.deepEqual(processesRunning(binary, driver.process.pid), [app], "the same process, executed again");
    await eventually(() => windowsTitled(harness.display, "Velmoran Studio") === 1, "one window again");
    process.kill(app, "SIGTERM");
    await eventually(() => !isRunning(app), "the application has ended", 30000);
  } finally {
    for (const left of processesRunning(binary, driver.process.pid)) process.kill(left, "SIGKILL");
    await driver.stop();
  }
});

// The driver needs the inspector server in test mode; anywhere else the same
// variable must not open a port that reaches the bridge.
test("the inspector server variables open no port outside test mode", async () => {
  const port = await freePort();
  const env = harness.env({ testMode: false,
    extra: { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}`, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port + 1}` } });
  const app = spawn(binary, [], { env, stdio: "ignore" });
  const exited = new Promise((resolve) => app.on("exit", (code, sig) => resolve({ code, sig })));
  try {
    await eventually(() => windowsTitled(harness.display, "Velmoran Studio") === 1, "the window is up", 60000);
    // Long enough for the page's processes to be up as well.
    await eventually(() => descendants(app.pid).some((p) => /WebKitWebProcess/.test(commandLine(p.pid))),
      "the web process runs", 60000);
    await sleep(2000);
    assert.equal(await portIsOpen(port), false);
    assert.equal(await portIsOpen(port + 1), false);
  } finally {
    app.kill("SIGTERM");
  }
  assert.deepEqual(await exited, { code: null, sig: "SIGTERM" });
});
