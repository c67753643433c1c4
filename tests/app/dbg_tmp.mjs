import { By, Key, invoke, openSession, reloadPage, startDriver, startHarness, sleep } from "./support.mjs";
import { setUpLoopbackAgent, startProvider } from "./loopback_provider.mjs";
let text = "";
for (let i = 0; text.length < 100000; i++) text += `## Part ${i}\n\nThis paragraph explains step ${i} with *emphasis*.\n\n- one ${i}\n- two ${i}\n\n`;
const provider = await startProvider(() => ({ text: [text] }));
const harness = await startHarness();
const driver = await startDriver(harness.env());
const session = await openSession(process.argv[2], driver.port);
const fps = (what) => session.executeAsyncScript(`const done = arguments[arguments.length-1]; let n = 0; let worst = 0; let last = performance.now(); const t0 = last;
  const loop = (now) => { n++; worst = Math.max(worst, now - last); last = now; if (now - t0 < 3000) requestAnimationFrame(loop); else done({ n, worst: Math.round(worst) }); }; requestAnimationFrame(loop);`).then((r) => console.log(what, JSON.stringify(r)));
try {
  await setUpLoopbackAgent(session, provider, { name: "Scout" });
  await reloadPage(session, { route: "/", ready: "return !!document.querySelector('textarea');" });
  await (await session.findElement(By.css("textarea"))).sendKeys("go");
  const r = await session.executeAsyncScript(`const done = arguments[arguments.length-1]; const gaps = []; let last = performance.now(); const t0 = last;
    const loop = (now) => { gaps.push(Math.round(now - last)); last = now; if (now - t0 < 8000) requestAnimationFrame(loop); else done(gaps); }; requestAnimationFrame(loop);
    document.querySelector('textarea').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`);
  console.log("gaps", r.filter((g) => g > 25).length, JSON.stringify(r.slice(0, 60)));
  await fps("idle after");
  for (const [what, css] of [["no backdrop", "canvas{display:none!important}"], ["no mask", ".chat-backdrop-masked{-webkit-mask-image:none!important;mask-image:none!important}"], ["no contain", ".markdown{contain:none!important}"]]) {
    await session.executeScript(`const s = document.createElement('style'); s.textContent = arguments[0]; document.head.append(s); window.__s = s;`, css);
    await sleep(300); await fps(what);
    await session.executeScript(`window.__s.remove()`);
  }
  await session.executeScript(`document.querySelector('[data-transcript]').scrollTop = 0`); await sleep(300); await fps("scrolled top");
} finally {
  await session.quit().catch(() => {}); await driver.stop(); await harness.stop(); await provider.stop();
}
