// Drives the web client of a running daemon in Debian's headless Chromium.
//   node webclient.mjs <noauth|auth|grid> <host:port> '<json arguments>' [screenshot dir]
// Prints one line per step and a final JSON line; exit status 0 when every
// step passed. Screenshots (1400×900 and 390×844) go to the directory when
// one is given.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium, request } from 'playwright-core';
import { harness, playback } from './playback.mjs';

const [scenario, addr, argText = '{}', shots = ''] = process.argv.slice(2);
const args = JSON.parse(argText);
const base = `http://${addr}`;
const WIDE = { width: 1400, height: 900 };
const PHONE = { width: 390, height: 844 };

class Failure extends Error {}
function check(cond, what) {
  if (!cond) throw new Failure(what);
}

let current = '';
async function step(name, fn) {
  current = name;
  const t0 = Date.now();
  await fn();
  console.log(`ok   ${name} (${Date.now() - t0} ms)`);
}

// A new viewport size, once the layout's transitions have settled.
async function resize(page, size) {
  await page.setViewportSize(size);
  await page.waitForTimeout(300);
}

async function shot(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

// What a media element is doing, for failure messages.
function mediaState(page, selector) {
  return page.evaluate((sel) => {
    const v = document.querySelector(sel);
    if (!v) {
      const o = window.__ovixPlayback;
      const lp = o && o.livePipe;
      return { found: false, videos: [...document.querySelectorAll('video')].map((x) => `${x.className}<${x.parentElement ? x.parentElement.className : '-'}`),
        owner: o && o.owner, live: lp ? { destroyed: lp.destroyed, status: lp.state.status, stream: lp.stream, conn: lp.video.isConnected, parent: lp.video.parentElement ? lp.video.parentElement.className : '-' } : null,
        slot: [...document.querySelectorAll('.zoomwrap')].map((z) => z.children.length), player: !!(o && o.player) };
    }
    const ranges = (b) => Array.from({ length: b.length }, (_, i) => [+b.start(i).toFixed(2), +b.end(i).toFixed(2)]);
    return {
      readyState: v.readyState, networkState: v.networkState, paused: v.paused, seeking: v.seeking, ended: v.ended,
      currentTime: +v.currentTime.toFixed(2), buffered: ranges(v.buffered), error: v.error ? v.error.code : 0,
      frames: v.getVideoPlaybackQuality().totalVideoFrames, width: v.videoWidth, src: (v.getAttribute('src') || '').slice(0, 8),
      connected: v.isConnected, videos: document.querySelectorAll('video').length, visibility: document.visibilityState,
    };
  }, selector);
}

// Frames of the video under `selector` advance: it has a picture, and its
// clock moves on by 0.5 s with 5 more frames decoded (within 6 s: a loaded
// machine may stall a live stream for a moment).
async function framesAdvance(page, selector) {
  const shown = await page.waitForFunction((sel) => {
    const v = document.querySelector(sel);
    return v && v.readyState >= 2 && v.currentTime > 0;
  }, selector, { timeout: 30000 }).then(() => true, () => false);
  check(shown, `${selector}: no picture after 30 s ${JSON.stringify(await mediaState(page, selector))}`);
  const r = await page.evaluate(async (sel) => {
    const v = document.querySelector(sel);
    const t0 = v.currentTime;
    const f0 = v.getVideoPlaybackQuality().totalVideoFrames;
    const moved = () => ({ dt: v.currentTime - t0, frames: v.getVideoPlaybackQuality().totalVideoFrames - f0, w: v.videoWidth });
    for (let i = 0; i < 60; i++) {
      await new Promise((res) => setTimeout(res, 100));
      const m = moved();
      if (m.dt > 0.5 && m.frames >= 5) return m;
    }
    return moved();
  }, selector);
  check(r.dt > 0.5 && r.frames >= 5 && r.w > 0, `${selector}: frames do not advance ${JSON.stringify(r)}`);
}

const text = (page, sel) => page.locator(sel).first().innerText();

async function waitHash(page, hash) {
  await page.waitForFunction((h) => location.hash === h, hash, { timeout: 10000 }).catch(async () => {
    throw new Failure(`hash is ${await page.evaluate(() => location.hash)}, want ${hash}`);
  });
}

async function toast(page, message) {
  await page.locator('.toast .msg', { hasText: message }).first().waitFor({ timeout: 10000 });
}

// Polls fn until it returns a truthy value: within about tries × 100 ms
// (10 s by default). what: the failure's text, or a function making it when
// the wait gives up (so it tells the state at the end, not at the start).
async function eventually(fn, what, tries = 100) {
  let last;
  for (let i = 0; i < tries; i++) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Failure(typeof what === 'function' ? await what() : what);
}

const apiJSON = async (ctx, p) => {
  const r = await ctx.request.get(base + p);
  check(r.ok(), `GET ${p}: ${r.status()}`);
  return r.json();
};

// Records every WebSocket the page opens.
function socketLog(page) {
  const urls = [];
  page.on('websocket', (ws) => urls.push(ws.url().replace(`ws://${addr}`, '')));
  return urls;
}

// ---------------------------------------------------------------------------
// A daemon without accounts: the snapshot wall.
async function noauth(ctx, page) {
  const sockets = socketLog(page);
  await step('unknown route lands on the wall', async () => {
    await page.goto(`${base}/#/nothing`);
    await waitHash(page, '#/wall');
    await page.locator('.tiles.wall .tile').first().waitFor();
  });
  await step('header reads "no auth"', async () => {
    check((await text(page, '.hdr .user')) === 'no auth', 'no "no auth" in the header');
    const codec = await text(page, '.hdr .pill.codec');
    check(/^(HEVC: L\d+|no HEVC)$/.test(codec), `codec pill ${codec}`);
    const build = await text(page, '.hdr .pill.build');
    check(/^[0-9a-z]{7}\*? \d{4}-\d{4}$/.test(build), `build pill ${build}`);
  });
  await step('one tile per camera in configured order', async () => {
    const ids = await page.$$eval('.tiles.wall .tile', (ts) => ts.map((t) => t.dataset.cam));
    check(JSON.stringify(ids) === JSON.stringify(args.order), `tiles ${ids}`);
    check((await text(page, '.hdr .pill.status')) === `${args.order.length} cams`, 'status pill');
  });
  const first = args.live[0];
  await step('a pushed snapshot event switches the tile picture', async () => {
    // Pushed pictures carry the capture time in ms; the 30 s fallback a
    // small tick.
    await page.waitForFunction((cam) => {
      const img = document.querySelector(`.tile[data-cam="${cam}"] img`);
      const m = img && /\/latest\.jpg\?t=(\d+)$/.exec(img.getAttribute('src'));
      return m && Number(m[1]) > 1e12 && img.complete && img.naturalWidth > 0;
    }, first, { timeout: 20000 });
    // A camera without pictures shows a placeholder, never a blank box.
    await page.locator(`.tile[data-cam="${args.offline}"] .ph`, { hasText: 'no picture yet' }).waitFor();
  });
  await shot(page, 'wall-1400x900');
  await step('hovering a tile opens a live preview that plays', async () => {
    await page.hover(`.tile[data-cam="${first}"]`);
    await framesAdvance(page, `.tile[data-cam="${first}"] video`);
    check(sockets.includes(`/mse/${first}/main?frag_ms=100`), `sockets ${sockets}`);
  });
  await step('the click opens playback on the pre-warmed stream', async () => {
    await page.click(`.tile[data-cam="${first}"]`);
    await waitHash(page, `#/playback?cam=${first}`);
    await framesAdvance(page, '.player video');
    const opened = sockets.filter((u) => u.startsWith(`/mse/${first}/`));
    check(opened.length === 1, `playback opened its own stream: ${opened}`);
  });
  await step('statistics overlay and debug telemetry', async () => {
    await page.click('button:has-text("Statistics")');
    await page.locator('.overlay td', { hasText: 'stalls' }).waitFor();
    await page.click('button:has-text("Debug off")');
    const trace = await page.evaluate(() => sessionStorage.getItem('ovix_debug_trace'));
    check(/^[0-9a-f]{16}$/.test(trace || ''), `trace id ${trace}`);
    // The sampler reports after two seconds; switching off sends the rest.
    await page.waitForTimeout(2500);
    await shot(page, 'playback-1400x900');
    await page.click('button:has-text("Debug on")');
    console.log(`trace_id ${trace}`);
  });
  await step('keyboard: arrows move between tiles, g and w switch views', async () => {
    await page.goBack();
    await waitHash(page, '#/wall');
    await page.focus(`.tile[data-cam="${args.order[0]}"]`);
    await page.keyboard.press('ArrowRight');
    const focused = await page.evaluate(() => document.activeElement.dataset.cam);
    check(focused === args.order[1], `focus on ${focused}`);
    await page.keyboard.press('g');
    await waitHash(page, '#/grid');
    await page.locator('.tiles.grid .tile').first().waitFor();
  });
  await step('grid and wall on a phone screen', async () => {
    await page.waitForFunction(() => document.querySelectorAll('.tiles.grid video').length > 0);
    await framesAdvance(page, `.tile[data-cam="${first}"] video`);
    await shot(page, 'grid-1400x900');
    await resize(page, PHONE);
    await page.evaluate(() => { location.hash = '#/wall'; });
    await page.locator('.tiles.wall .tile img').first().waitFor();
    await page.waitForTimeout(500);
    await shot(page, 'wall-390x844');
    await page.click('.menu');
    await page.locator('.side.open').waitFor();
    await page.waitForTimeout(300); // the drawer slides in
    await shot(page, 'drawer-390x844');
    await page.click('.side a[href="#/grid"]');
    await waitHash(page, '#/grid');
    check(!(await page.locator('.side.open').count()), 'the drawer stays open');
    await framesAdvance(page, `.tile[data-cam="${first}"] video`);
    await shot(page, 'grid-390x844');
  });
  await step('no login view ever appeared', async () => {
    check(!(await page.evaluate(() => window.__sawLogin)), 'a login view was shown');
  });
}

// ---------------------------------------------------------------------------
// A daemon with accounts: login, users, tokens, the forbidden notice.
async function login(page, user, password) {
  await page.locator('[data-view=login]').waitFor();
  await page.fill('#login-user', user);
  await page.fill('#login-pass', password);
  await page.click('.login button[type=submit]');
}

// Accepts the next confirmation after checking its text.
function expectConfirm(page, message) {
  const seen = { text: null };
  page.once('dialog', (d) => {
    seen.text = d.message();
    d.accept();
  });
  return () => check(seen.text === message, `confirmation "${seen.text}", want "${message}"`);
}

async function auth(ctx, page) {
  // Requests of a client of its own each, outside the browser's cookie jar.
  const anon = () => request.newContext();
  const deep = '#/playback?cam=cam1';
  await step('a deep link without a session shows the login view', async () => {
    await page.goto(`${base}/${deep}`);
    await page.locator('[data-view=login]').waitFor();
    check((await text(page, '.login h1')) === 'Sign in to ovixd', 'login heading');
    check(!(await page.locator('.hdr').count()), 'the login view has a header');
    // The probe the scenario without accounts relies on sees login views.
    check(await page.evaluate(() => window.__sawLogin), 'the login probe missed the view');
  });
  await shot(page, 'login-1400x900');
  await step('a wrong password is refused with the exact text', async () => {
    await login(page, 'admin', 'not-the-password');
    await page.locator('.login .err', { hasText: 'Invalid username or password.' }).waitFor();
  });
  await step('repeated failures lock the name out, with the exact text', async () => {
    // Three failures of one name from one address lock that name there: the
    // daemon answers the fourth attempt 429 before any password check.
    const statuses = [];
    for (let i = 0; i < 4; i++) {
      const answer = page.waitForResponse((r) => r.url() === `${base}/api/login` && r.request().method() === 'POST');
      await login(page, 'intruder', `guess-${i}`);
      statuses.push((await answer).status());
      const want = i < 3 ? 'Invalid username or password.' : 'Too many attempts — try again shortly.';
      await page.waitForFunction((w) => document.querySelector('.login .err').innerText === w, want).catch(async () => {
        throw new Failure(`answer ${statuses[i]} shows "${await text(page, '.login .err')}", want "${want}"`);
      });
    }
    check(JSON.stringify(statuses) === '[401,401,401,429]', `answers ${statuses}`);
  });
  await step('logging in returns to the deep link', async () => {
    await login(page, 'admin', args.password);
    await waitHash(page, deep);
    await page.locator('[data-view=playback]').waitFor();
    check((await text(page, '.hdr .uname')) === 'admin', 'user name in the header');
  });
  await step('a 401 from an API call leads through the login back to the route', async () => {
    await page.evaluate(() => { location.hash = '#/account'; });
    await page.locator('[data-view=account]').waitFor();
    await ctx.clearCookies();
    await page.evaluate(() => { location.hash = '#/playback?cam=cam2'; });
    await page.locator('[data-view=login]').waitFor();
    check((await page.evaluate(() => sessionStorage.getItem('ovix.redirect'))) === '#/playback?cam=cam2', 'redirect not stored');
    await login(page, 'admin', args.password);
    await waitHash(page, '#/playback?cam=cam2');
    await page.locator('[data-view=playback]').waitFor();
  });

  const card = '.user-card[data-user="viewer1"]';
  const viewer = async () => (await apiJSON(ctx, '/api/users')).find((u) => u.username === 'viewer1');
  await step('the administrator creates a user', async () => {
    await page.evaluate(() => { location.hash = '#/users'; });
    await page.locator('[data-view=users]').waitFor();
    await page.fill('#nu-name', 'viewer1');
    await page.fill('#nu-pass', 'viewer-password-1');
    await page.selectOption('#nu-role', 'viewer');
    await page.click('.create-user button[type=submit]');
    await toast(page, 'User "viewer1" created');
    const u = await viewer();
    check(u && u.role === 'viewer', `user ${JSON.stringify(u)}`);
    await page.locator(card).waitFor();
  });
  await step('role changes', async () => {
    await page.selectOption(`${card} select.role`, 'admin');
    await toast(page, 'Role updated');
    await eventually(async () => (await viewer()).role === 'admin', 'role not admin');
    await page.selectOption(`${card} select.role`, 'viewer');
    await eventually(async () => (await viewer()).role === 'viewer', 'role not viewer');
  });
  await step('camera rights', async () => {
    await page.check(`${card} input[type=checkbox][value="cam1"]`);
    await page.click(`${card} button.save-cams`);
    await toast(page, 'Camera access updated');
    const u = await viewer();
    check(JSON.stringify(u.cameras) === '["cam1"]', `cameras ${JSON.stringify(u.cameras)}`);
  });
  await step('password reset', async () => {
    await page.fill(`${card} input.password`, 'viewer-password-2');
    await page.click(`${card} button:has-text("Reset password")`);
    await toast(page, 'Password reset');
    const r = await (await anon()).post(`${base}/api/login`, { data: { username: 'viewer1', password: 'viewer-password-2' } });
    check(r.status() === 200, `login with the new password: ${r.status()}`);
  });
  await step('a viewer opening the settings sees the forbidden notice', async () => {
    await ctx.clearCookies();
    await page.goto(`${base}/#/wall`);
    await login(page, 'viewer1', 'viewer-password-2');
    await page.locator('.tiles.wall .tile').first().waitFor();
    const tiles = await page.$$eval('.tiles.wall .tile', (ts) => ts.map((t) => t.dataset.cam));
    check(JSON.stringify(tiles) === '["cam1"]', `the viewer sees ${tiles}`);
    check(!(await page.locator('.side a[href="#/settings"]').count()), 'settings in the viewer\'s sidebar');
    await page.evaluate(() => { location.hash = '#/settings'; });
    await page.locator('[data-view=forbidden]').waitFor();
    check(!(await page.locator('[data-view=settings]').count()), 'settings rendered for a viewer');
    await page.click('.hdr button:has-text("Log out")');
    await page.locator('[data-view=login]').waitFor();
    await login(page, 'admin', args.password);
    await page.locator('.hdr .uname', { hasText: 'admin' }).waitFor();
  });
  await step('tokens are created and revoked', async () => {
    await page.evaluate(() => { location.hash = '#/account'; });
    await page.fill('#token-name', 'ci-token');
    await page.click('button:has-text("Create token")');
    const msg = 'Token "ci-token" — copy it now, it won\'t be shown again';
    await toast(page, msg);
    const plaintext = await page.locator('.toast', { hasText: msg }).locator('code').innerText();
    check(plaintext.startsWith('ovixt_'), `plaintext ${plaintext}`);
    const bearer = { headers: { Authorization: `Bearer ${plaintext}` } };
    const client = await anon();
    check((await client.get(`${base}/api/me`, bearer)).status() === 200, 'the new token does not work');
    let tok = (await apiJSON(ctx, '/api/tokens')).find((t) => t.name === 'ci-token');
    check(tok && tok.revoked_ms === 0, `token ${JSON.stringify(tok)}`);
    const confirmed = expectConfirm(page, 'Revoke token "ci-token"? Clients using it will stop working.');
    await page.click('tr[data-token="ci-token"] button:has-text("Revoke")');
    await toast(page, 'Token revoked');
    confirmed();
    tok = (await apiJSON(ctx, '/api/tokens')).find((t) => t.name === 'ci-token');
    check(tok.revoked_ms > 0, `token not revoked ${JSON.stringify(tok)}`);
    check((await client.get(`${base}/api/me`, bearer)).status() === 401, 'the revoked token still works');
  });
  await step('the administrator deletes the user', async () => {
    await page.evaluate(() => { location.hash = '#/users'; });
    await page.locator(card).waitFor();
    const confirmed = expectConfirm(page, 'Delete user "viewer1"? This also removes their sessions and tokens.');
    await page.click(`${card} button:has-text("Delete")`);
    await toast(page, 'User deleted');
    confirmed();
    check(!(await viewer()), 'the user is still listed');
    await page.locator(card).waitFor({ state: 'detached' });
  });
  await step('login screen on a phone', async () => {
    await shot(page, 'users-1400x900');
    await resize(page, PHONE);
    await shot(page, 'users-390x844');
    await page.click('.hdr button:has-text("Log out")');
    await page.locator('[data-view=login]').waitFor();
    await shot(page, 'login-390x844');
  });
}

// ---------------------------------------------------------------------------
// The live grid: which stream each tile plays, paging, dragging.
async function grid(ctx, page) {
  const sockets = socketLog(page);
  const [sub, main] = args.live;
  const tileIds = () => page.$$eval('.tiles.grid .tile', (ts) => ts.map((t) => t.dataset.cam));
  await step('first page of 16 with paging', async () => {
    await page.goto(`${base}/#/grid`);
    await page.locator('.tiles.grid .tile').first().waitFor();
    check((await tileIds()).length === 16, 'not 16 tiles');
    check((await text(page, '.pager .num')) === `page 1/${Math.ceil(args.order.length / 16)}`, 'pager');
  });
  await step('live tiles play: sub when live, else main', async () => {
    await framesAdvance(page, `.tile[data-cam="${sub}"] video`);
    await framesAdvance(page, `.tile[data-cam="${main}"] video`);
    check(sockets.includes(`/mse/${sub}/sub`), `sockets ${sockets}`);
    check(sockets.includes(`/mse/${main}/main`), `sockets ${sockets}`);
    await page.locator(`.tile[data-cam="${args.offline}"] .center`, { hasText: 'no live stream' }).waitFor();
  });
  await step('an H.265 stream this browser cannot decode plays through the H.264 transcode', async () => {
    const canHEVC = await page.evaluate(() => MediaSource.isTypeSupported('video/mp4; codecs="hvc1.1.6.L93.B0"'));
    const want = canHEVC ? `/mse/${args.h265}/main` : `/mse/${args.h265}/main?transcode=h264`;
    await eventually(() => sockets.includes(want), () => `no ${want} in ${sockets}`);
    await framesAdvance(page, `.tile[data-cam="${args.h265}"] video`);
  });
  await shot(page, 'grid-live-1400x900');
  await step('a 5 px drag is a click and opens playback', async () => {
    const box = await page.locator(`.tile[data-cam="${args.order[1]}"]`).boundingBox();
    await page.mouse.move(box.x + 50, box.y + 50);
    await page.mouse.down();
    await page.mouse.move(box.x + 55, box.y + 50, { steps: 3 });
    await page.mouse.up();
    await waitHash(page, `#/playback?cam=${args.order[1]}`);
    await page.goBack();
    await waitHash(page, '#/grid');
    await page.locator('.tiles.grid .tile').first().waitFor();
  });
  await step('a drag reorders the cameras on the server', async () => {
    const a = await page.locator(`.tile[data-cam="${args.order[0]}"]`).boundingBox();
    const c = await page.locator(`.tile[data-cam="${args.order[2]}"]`).boundingBox();
    await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
    await page.mouse.down();
    await page.mouse.move(a.x + a.width / 2 + 10, a.y + a.height / 2, { steps: 2 });
    await page.mouse.move(c.x + c.width / 2, c.y + c.height / 2, { steps: 10 });
    await page.mouse.up();
    const want = [args.order[1], args.order[2], args.order[0], ...args.order.slice(3)];
    await eventually(async () => {
      const list = await apiJSON(ctx, '/api/cameras');
      return JSON.stringify(list.map((x) => x.ID)) === JSON.stringify(want);
    }, 'the server order did not change');
    await eventually(async () => JSON.stringify(await tileIds()) === JSON.stringify(want.slice(0, 16)), 'tiles not reordered');
    check(!(await page.evaluate(() => location.hash.startsWith('#/playback'))), 'the drag opened playback');
  });
  await step('the next page holds the rest', async () => {
    await page.click('button:has-text("Next ›")');
    await page.locator('.pager .num', { hasText: 'page 2/2' }).waitFor();
    check((await tileIds()).length === args.order.length - 16, 'second page size');
    await page.click('button:has-text("‹ Prev")');
    await page.locator('.pager .num', { hasText: 'page 1/2' }).waitFor();
  });
  await step('native HLS when forced', async () => {
    await page.evaluate(() => localStorage.setItem('ovix.livePath', 'hls'));
    await page.reload();
    await eventually(() => page.evaluate((cam) => {
      const v = document.querySelector(`.tile[data-cam="${cam}"] video`);
      return v && (v.getAttribute('src') || '').endsWith(`/hls/${cam}/sub/index.m3u8`);
    }, sub), 'the tile does not play the HLS playlist');
    await framesAdvance(page, `.tile[data-cam="${sub}"] video`);
    await page.evaluate(() => localStorage.removeItem('ovix.livePath'));
  });
  await step('a camera that goes away shows reconnecting and plays again once it is back', async () => {
    // The test kills the camera's process when asked and starts it again on
    // the same port and path. A page opened while the camera is down shows
    // "no live stream" and reads the camera list again every 5 s, so the
    // tile plays soon after the camera returns (the daemon retries after
    // 1 s, 2 s, 4 s, ...).
    await page.reload();
    const tile = `.tile[data-cam="${main}"]`;
    await framesAdvance(page, `${tile} video`);
    console.log(`camera stop ${main}`);
    await page.locator(`${tile} .dot.warn`).waitFor({ timeout: 10000 });
    const note = await page.locator(`${tile} .note.warn`).innerText();
    check(/^(retry in [1-5] s|reconnecting…)$/.test(note), `reconnecting note "${note}"`);
    await shot(page, 'grid-camera-gone-1400x900');
    await eventually(async () => {
      const cam = (await apiJSON(ctx, '/api/cameras')).find((c) => c.ID === main);
      return !cam.Streams.some((s) => s.Live);
    }, 'the camera still counts as live');
    await page.reload();
    await page.locator(`${tile} .center`, { hasText: 'no live stream' }).waitFor();
    console.log(`camera start ${main}`);
    await page.locator(`${tile} .dot.live`).waitFor({ timeout: 30000 }).catch(async () => {
      throw new Failure(`the tile did not come back: ${await page.locator(tile).innerText()}`);
    });
    await framesAdvance(page, `${tile} video`);
  });
  await step('a stream closed by the server comes back after 1 s, 2 s, 3 s', async () => {
    // The first connection passes through and is closed soon after its first
    // message (the pipeline is live then); the next two are closed at once,
    // the fourth passes through again.
    const opens = [];
    let closedAt = 0;
    await page.routeWebSocket(new RegExp(`/mse/${main}/main$`), (ws) => {
      opens.push(Date.now());
      if (opens.length === 1) {
        const server = ws.connectToServer();
        server.onMessage((m) => {
          ws.send(m);
          if (closedAt) return;
          closedAt = -1;
          setTimeout(() => {
            closedAt = Date.now();
            ws.close({ code: 1011 });
          }, 500);
        });
      } else if (opens.length <= 3) {
        ws.close({ code: 1011 });
      } else {
        ws.connectToServer();
      }
    });
    await page.reload();
    const tile = `.tile[data-cam="${main}"]`;
    await eventually(() => opens.length >= 3, () => `${opens.length} connections`);
    const note = await page.locator(`${tile} .note.warn`).innerText();
    check(/^(retry in [1-3] s|reconnecting…)$/.test(note), `reconnecting note "${note}"`);
    check(await page.locator(`${tile} .dot.warn`).count(), 'no amber dot while reconnecting');
    await shot(page, 'grid-reconnecting-1400x900');
    await framesAdvance(page, `${tile} video`);
    const gaps = [opens[1] - closedAt, opens[2] - opens[1], opens[3] - opens[2]];
    gaps.forEach((g, i) => {
      const want = 1000 * (i + 1);
      check(g >= want - 100 && g < want + 1500, `reconnect gaps ${gaps}, want 1000, 2000, 3000`);
    });
  });
  await step('phone screen', async () => {
    await page.reload();
    await resize(page, PHONE);
    await framesAdvance(page, `.tile[data-cam="${sub}"] video`);
    await shot(page, 'grid-live-390x844');
  });
}

// ---------------------------------------------------------------------------
const kit = { base, args, step, check, framesAdvance, shot, resize, waitHash, toast, eventually, apiJSON, socketLog, text, PHONE, WIDE };
const scenarios = {
  noauth, auth, grid,
  harness: (c, p) => harness(kit, c, p),
  playback: (c, p) => playback(kit, c, p),
};
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovix-webclient-'));
let ctx = null;
let ok = false;
const pageErrors = [];
const watchdog = setTimeout(async () => {
  console.log(`FAIL ${current}: scenario timed out`);
  if (ctx) await ctx.close().catch(() => {});
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(1);
}, scenario === 'playback' ? 210000 : 150000);
try {
  check(scenarios[scenario], `unknown scenario ${scenario}`);
  ctx = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: WIDE,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  ctx.setDefaultTimeout(15000);
  await ctx.addInitScript(() => {
    new MutationObserver(() => {
      if (document.querySelector('[data-view=login]')) window.__sawLogin = true;
    }).observe(document, { childList: true, subtree: true });
  });
  const page = ctx.pages()[0] || (await ctx.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await scenarios[scenario](ctx, page);
  current = 'no script errors';
  check(!pageErrors.length, `page errors: ${pageErrors.join(' | ')}`);
  ok = true;
} catch (e) {
  console.log(`FAIL ${current}: ${e instanceof Failure ? e.message : e.stack || e}`);
  if (pageErrors.length) console.log(`page errors: ${pageErrors.join(' | ')}`);
  if (ctx && shots && ctx.pages()[0]) await shot(ctx.pages()[0], `failed-${scenario}`).catch(() => {});
} finally {
  clearTimeout(watchdog);
  if (ctx) await ctx.close().catch(() => {});
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(JSON.stringify({ ok, scenario }));
process.exit(ok ? 0 : 1);
