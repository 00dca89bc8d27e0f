// Playback view figures in Debian's headless Chromium against a running
// daemon whose index holds a long (synthetic) history of one camera:
//   node pbbench.mjs <host:port> <cam> <from_ms> <to_ms> [seeks]
// - seek: a click on the timeline to the first new frame presented
//   (requestVideoFrameCallback), cold (a time not visited) and warm (back to
//   a time visited a moment ago), at random times in [from, to]; also from
//   the seek's start (after the timeline's settle delay) to the frame;
// - the time to draw a 30-day window of the timeline;
// - a wall tile click to the first live frame through the pre-warmed stream.
// Prints one line per figure; asserts nothing.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [addr, cam, fromArg, toArg, seeksArg = '50'] = process.argv.slice(2);
const base = `http://${addr}`;
const from = Number(fromArg);
const to = Number(toArg);
const seeks = Number(seeksArg);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovix-pbbench-'));

function report(what, v) {
  if (!v.length) {
    console.log(`${what}: no samples`);
    return;
  }
  const s = [...v].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(s.length * p))].toFixed(0);
  console.log(`${what}: p50 ${q(0.5)} ms, p95 ${q(0.95)} ms, max ${s[s.length - 1].toFixed(0)} ms (${s.length})`);
}

const ctx = await chromium.launchPersistentContext(dir, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1400, height: 900 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = ctx.pages()[0] || (await ctx.newPage());
let rng = 12345;
const random = () => ((rng = (rng * 1103515245 + 12345) % 2147483648) / 2147483648);

// Opens the view at t (a deep link: recorded playback) on a 10-minute
// window (a fine scale: a click shows its picture at once), and waits for
// frames.
async function openAt(t) {
  await page.goto(`${base}/#/playback?cam=${cam}&t=${Math.round(t)}`);
  await page.waitForFunction(() => {
    const v = document.querySelector('.pbstage video.watch');
    return v && v.readyState >= 2;
  }, null, { timeout: 30000 });
  for (let i = 0; i < 3; i++) await page.click('button[aria-label="Zoom in"]');
}

// Clicks the timeline dy px above the cursor (negative: below) and times
// the first frame of the clicked time (within 3 s of it) that the watch video
// presents: from the click, and from the start of the seek that follows the
// settle delay (the picture may come before it: a click on a fine scale
// shows the scrub picture at once).
async function clickSeek(dy) {
  const box = await page.locator('.timeline').boundingBox();
  const y = box.height * 0.18 - dy;
  await page.evaluate(({ y, h }) => {
    const v = document.querySelector('.pbstage video.watch');
    const tl = document.querySelector('.timeline');
    const span = Number(document.querySelector('[data-view=playback]').dataset.span);
    const target = Number(tl.dataset.cursor) + (h * 0.18 - y) * (span / h);
    performance.clearMarks('ovix-seek');
    window.__frame = null;
    window.__clickAt = 0;
    // The callback's own time, not its argument: the compositor's
    // presentation estimate can lie before the click that caused the frame.
    const onFrame = () => {
      const now = performance.now();
      const w = window.__ovixPlayback.player && window.__ovixPlayback.player.watch.wallNow();
      if (window.__clickAt && w !== null && Math.abs(w - target) < 3000) window.__frame = now;
      else v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
    window.addEventListener('pointerup', () => { window.__clickAt = performance.now(); }, { once: true, capture: true });
    const w = window.__ovixPlayback.player.watch;
    const e = w.entryAtWall(target);
    window.__diag = { target, entry: !!e, buffered: !!(e && w.buffered(w.mediaOf(e, target))), entries: w.entries.length };
  }, { y, h: box.height });
  await page.mouse.click(box.x + 60, box.y + y);
  const r = await page.waitForFunction(() => {
    if (!window.__frame) return null;
    const m = performance.getEntriesByName('ovix-seek').pop();
    return { click: window.__frame - window.__clickAt, seek: m ? window.__frame - m.startTime : null, diag: window.__diag };
  }, null, { timeout: 15000, polling: 10 }).then((h) => h.jsonValue()).catch(() => null);
  await page.waitForTimeout(700); // the settle and its seek
  return r;
}

const cold = [];
const coldSeek = [];
const warm = [];
const warmSeek = [];
const coarse = [];
const coarseSeek = [];
const failed = [];
// One measured seek: its click and seek times, or its name among the failed.
const keep = (r, clicks, seekTimes, name) => {
  if (!r) {
    failed.push(name);
    return;
  }
  clicks.push(r.click);
  if (r.seek !== null) seekTimes.push(r.seek);
};
for (let i = 0; i < seeks; i++) {
  const t = from + random() * (to - from - 3 * 3600000);
  await openAt(t);
  await page.waitForTimeout(300);
  // 130 px above the cursor (near the top of the column): a time not
  // buffered (about 100 s later on the 10-minute window), then back 130 px:
  // the time played a moment ago (buffered).
  keep(await clickSeek(130), cold, coldSeek, `cold ${t}`);
  const b = await clickSeek(-130);
  if (b && process.env.PBBENCH_DIAG && b.click > 100) console.log(`slow warm seek: ${JSON.stringify(b)}`);
  keep(b, warm, warmSeek, `warm ${t}`);
  // Back on the 1-hour window (a coarse scale: the cursor moves, the seek
  // comes once the click has settled, 520 ms): 130 px up, about 10 minutes.
  for (let k = 0; k < 3; k++) await page.click('button[aria-label="Zoom out"]');
  await page.waitForTimeout(300);
  keep(await clickSeek(130), coarse, coarseSeek, `coarse ${t}`);
}
report('seek cold, click to first new frame', cold);
report('seek cold, seek start to first new frame (when the picture came after it)', coldSeek.filter((x) => x >= 0));
report('seek warm, click to first new frame', warm);
report('seek warm, seek start to first new frame (when the picture came after it)', warmSeek.filter((x) => x >= 0));
report('seek on the 1-hour window, click to first new frame (settle delay 520 ms included)', coarse);
report('seek on the 1-hour window, seek start to first new frame', coarseSeek);
if (failed.length) console.log(`seeks without a new frame: ${failed.length} (${failed.slice(0, 5).join(', ')})`);

// The 30-day window: from the zoom click to its ranges on screen.
const draws = [];
for (let i = 0; i < 5; i++) {
  await openAt(to - 3600000 * (1 + i));
  for (let k = 0; k < 11; k++) await page.click('button[aria-label="Zoom out"]');
  await page.waitForFunction(() => document.querySelector('[data-view=playback]').dataset.span === String(14 * 86400000));
  await page.waitForTimeout(1500);
  const ms = await page.evaluate(async () => {
    const el = document.querySelector('[data-view=playback]');
    const t0 = performance.now();
    document.querySelector('button[aria-label="Zoom out"]').click();
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      if (el.dataset.loadedSpan === String(30 * 86400000)) {
        await new Promise((r) => requestAnimationFrame(r));
        return { ms: performance.now() - t0, ranges: Number(el.dataset.ranges) };
      }
      if (performance.now() - t0 > 20000) return { ms: -1, ranges: 0 };
    }
  });
  if (ms.ms >= 0) draws.push(ms.ms);
  if (i === 0) console.log(`30-day window: ${ms.ranges} recorded ranges drawn`);
}
report('30-day window, zoom click to ranges drawn', draws);

// Wall tile click to the first live frame through the pre-warmed stream.
const liveClicks = [];
for (let i = 0; i < 10; i++) {
  await page.goto(`${base}/#/wall`);
  const tile = `.tile[data-cam="${cam}"]`;
  await page.locator(tile).waitFor();
  await page.hover(tile);
  await page.waitForFunction((sel) => {
    const v = document.querySelector(`${sel} video`);
    return v && v.readyState >= 2 && v.currentTime > 0.5;
  }, tile, { timeout: 20000 });
  await page.evaluate(() => {
    window.__live = null;
    window.__t0 = 0;
    new MutationObserver((_, obs) => {
      const v = document.querySelector('.pbstage video');
      if (!v) return;
      obs.disconnect();
      v.requestVideoFrameCallback((now) => { window.__live = now; });
    }).observe(document.body, { childList: true, subtree: true });
    window.addEventListener('pointerup', () => { window.__t0 = performance.now(); }, { once: true, capture: true });
  });
  await page.click(tile);
  const ms = await page.waitForFunction(() => window.__live && window.__live - window.__t0, null, { timeout: 15000, polling: 10 })
    .then((h) => h.jsonValue()).catch(() => null);
  if (ms !== null) liveClicks.push(ms);
}
report('wall tile click to first live frame (pre-warmed)', liveClicks);

await ctx.close();
fs.rmSync(dir, { recursive: true, force: true });
