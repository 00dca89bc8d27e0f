// Time to pictures in the web client, in Debian's Chromium against a running
// daemon:
//   grid:  navigating to #/grid -> the first decoded frame of every tile on
//          screen (the figure is the last tile's), RUNS fresh page loads
//          after one more in the just-started browser, which is given on
//          its own (grid_cold_ms: the browser's first media pipelines and
//          the scripts not yet compiled);
//   hover: pointer onto a wall tile -> the first decoded frame of its live
//          preview, once per tile on screen.
// Prints p50/p95/max of each as one JSON line. Asserts nothing.
//   node webbench.mjs <host:port> [RUNS=10]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [addr, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 10);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovix-webbench-'));

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? Math.round(s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)]) : null;
};
const summary = (xs) => ({ n: xs.length, p50: pct(xs, 50), p95: pct(xs, 95), max: pct(xs, 100) });

// Before any script of the page: the time of each tile's first decoded
// frame ("loadeddata"), taken from the event, so the measurement does not
// itself keep the page's main thread busy with layout.
const recordFirstFrames = () => {
  window.__firstFrame = new Map();
  document.addEventListener('loadeddata', (e) => {
    const tile = e.target.closest && e.target.closest('.tile');
    if (tile && !window.__firstFrame.has(tile)) window.__firstFrame.set(tile, performance.now());
  }, true);
};

// In the page: resolves with the time (ms since navigation start) at which
// every video inside the visible tiles had a decoded frame; `want` tiles.
const allVisibleFramesAt = (want) => new Promise((resolve) => {
  const tick = () => {
    const tiles = [...document.querySelectorAll('.tile')].filter((t) => {
      const r = t.getBoundingClientRect();
      return r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth;
    });
    const seen = tiles.map((t) => window.__firstFrame.get(t)).filter((x) => x !== undefined);
    if (tiles.length >= want && seen.length >= tiles.length) {
      resolve({ last: Math.max(...seen), tiles: tiles.length });
    } else {
      setTimeout(tick, 50);
    }
  };
  tick();
});

let exit = 0;
try {
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'],
  });
  const grid = [];
  let tiles = 0;
  let cold = null;
  for (let i = -1; i < runs; i++) {
    const page = await context.newPage();
    await page.addInitScript(recordFirstFrames);
    await page.goto(`http://${addr}/#/grid`);
    const r = await page.evaluate(allVisibleFramesAt, 1);
    if (i < 0) cold = Math.round(r.last);
    else grid.push(r.last);
    process.stderr.write(`grid run ${i < 0 ? 'cold' : i}: ${Math.round(r.last)} ms, ${r.tiles} tiles\n`);
    tiles = r.tiles;
    await page.close();
    await new Promise((res) => setTimeout(res, 500));
  }

  const hover = [];
  const page = await context.newPage();
  await page.goto(`http://${addr}/#/wall`);
  await page.waitForSelector('.tile');
  const count = await page.locator('.tile').count();
  for (let i = 0; i < count; i++) {
    const tile = page.locator('.tile').nth(i);
    const vis = await tile.boundingBox();
    if (!vis || vis.y + vis.height / 2 > 900 || vis.y < 0) continue;  // on screen only
    await page.mouse.move(5, 5);
    await new Promise((res) => setTimeout(res, 300));
    const box = await tile.boundingBox();
    const start = await page.evaluate(() => performance.now());
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const first = await page.evaluate((idx) => new Promise((resolve) => {
      const t = document.querySelectorAll('.tile')[idx];
      const poll = () => {
        const v = t && t.querySelector('video');
        if (v && v.readyState >= 2 && v.getVideoPlaybackQuality().totalVideoFrames > 0) {
          resolve(performance.now());
        } else {
          setTimeout(poll, 5);
        }
      };
      poll();
    }), i);
    hover.push(first - start);
    process.stderr.write(`hover ${i}: ${Math.round(first - start)} ms\n`);
  }
  console.log(JSON.stringify({ grid_last_tile_ms: summary(grid), grid_cold_ms: cold, grid_tiles: tiles, hover_first_frame_ms: summary(hover) }));
  await context.close();
} catch (e) {
  console.log(JSON.stringify({ error: String(e) }));
  exit = 1;
} finally {
  try {
    fs.rmSync(dir, { recursive: true, force: true });
  } catch {
    // the browser may still be writing its profile
  }
}
process.exit(exit);
