// Browser scenarios of the playback view, run by webclient.mjs with its
// helpers (kit): "harness" checks the pure modules on the two test harness
// pages and the timeline's click-versus-drag rule; "playback" plays the
// recordings the test prepared (args: cam, scrub, p1/p2/p3 [from, to] ms,
// size_a, size_b, events: the motion ranges in p1 or false) through the real
// view.

// ---------------------------------------------------------------------------
export async function harness(kit, ctx, page) {
  const { base, step, check } = kit;
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const table = async (name, fn) => {
    const failures = await page.evaluate(fn);
    check(!failures.length, `${name}: ${failures.join('; ')}`);
  };
  await page.goto(`${base}/__timeline-test.html`);
  await page.waitForFunction(() => window.ready);
  await step('ruler levels, ticks and zoom steps', () => table('ruler', () => {
    const { scale } = window.T;
    const bad = [];
    const levels = [[50, 'second'], [125, 'second'], [126, 'ten-second'], [1500, 'minute'], [10000, 'five-minute'],
      [40000, 'hour'], [800000, 'day'], [3e6, 'multi-day'], [1e9, 'multi-day']];
    for (const [mpp, want] of levels) {
      const got = scale.rulerLevel(mpp).name;
      if (got !== want) bad.push(`${mpp} ms/px: ${got}, want ${want}`);
    }
    const t0 = Date.UTC(2026, 0, 1);
    for (const [span, h] of [[30 * 86400000, 300], [60000, 2000], [3600000, 50]]) {
      const { ticks } = scale.ticks(t0, t0 + span, span / h, 0);
      if (ticks.length > 260 || !ticks.length) bad.push(`${ticks.length} ticks for ${span} ms on ${h} px`);
    }
    const { ticks } = scale.ticks(t0, t0 + 3600000, 1500, 0);
    if (ticks[0].t !== t0 || ticks[0].kind !== 'label' || ticks[1].t - ticks[0].t !== 60000) bad.push(`minute ticks ${JSON.stringify(ticks.slice(0, 2))}`);
    const steps = [[3600000, -1, 1800000], [3600000, 1, 7200000], [30000, -1, 30000], [30 * 86400000, 1, 30 * 86400000], [2700000, -1, 1800000]];
    for (const [span, dir, want] of steps) if (scale.zoomStep(span, dir) !== want) bad.push(`zoomStep(${span}, ${dir}) = ${scale.zoomStep(span, dir)}`);
    const w = scale.windowOf(1000000, 100000);
    if (w.from !== 918000 || w.to !== 1018000) bad.push(`window ${JSON.stringify(w)}`);
    return bad;
  }));
  await step('recorded ranges coalesce by the gap threshold; coverage keeps real gaps', () => table('coalesce', () => {
    const { scale, CoverageSet } = window.T;
    const bad = [];
    const gaps = [[100, 0, 1500], [10000, 0, 30000], [1000, 0, 8000], [100, 20000, 80000]];
    for (const [mpp, med, want] of gaps) if (scale.gapThreshold(mpp, med) !== want) bad.push(`gap(${mpp}, ${med}) = ${scale.gapThreshold(mpp, med)}`);
    const seg = (a, b) => ({ start_ms: a, end_ms: b });
    const got = scale.coalesce([seg(3000, 5000), seg(0, 2000), seg(6600, 8000), seg(9500, 9600)], 1500);
    if (JSON.stringify(got) !== '[[0,5000],[6600,9600]]') bad.push(`coalesce ${JSON.stringify(got)}`);
    if (scale.median([5, 1, 3, 100]) !== 4) bad.push('median');
    const c = new CoverageSet();
    c.add(0, 10);
    c.add(20, 30);
    if (!c.covers(2, 8) || c.covers(5, 25) || c.covers(-1, 3)) bad.push('two intervals');
    c.add(10, 20); // touching both
    if (!c.covers(0, 30) || c.intervals().length !== 1) bad.push(`touching ${JSON.stringify(c.intervals())}`);
    c.add(31, 40);
    if (c.covers(0, 35) || c.intervals().length !== 2) bad.push(`gap of 1 ${JSON.stringify(c.intervals())}`);
    return bad;
  }));
  await step('playhead ownership', () => table('owner', () => {
    const { playhead: p } = window.T;
    const bad = [];
    const rows = [['live', 'scrub', 'scrubbing'], ['scrubbing', 'settle', 'playback'], ['live', 'settle', 'live'],
      ['playback', 'settle', 'playback'], ['playback', 'live', 'live'], ['scrubbing', 'live', 'live'], ['playback', 'scrub', 'scrubbing']];
    for (const [s, a, want] of rows) if (p.nextOwner(s, a) !== want) bad.push(`${s} + ${a} = ${p.nextOwner(s, a)}`);
    if (p.initialOwner({ cam: 'x', t: '1700000000000' }) !== 'playback' || p.initialOwner({ cam: 'x' }) !== 'live' || p.initialOwner({ t: 'abc' }) !== 'live') bad.push('initial owner');
    return bad;
  }));
  await step('event edges coalesce per type', () => table('events', () => {
    const { coalesceEdges } = window.T;
    const e = (id, t, type, active) => ({ id, time_ms: t, event_type: type, active });
    const got = coalesceEdges([
      e(1, 100, 'motion', true), e(2, 150, 'motion', true), e(3, 300, 'motion', false), // heartbeat inside
      e(4, 400, 'motion', false), // nothing open: ignored
      e(5, 500, 'motion', true), e(6, 500, 'motion', false), // zero length: dropped
      e(8, 700, 'line', false), e(7, 600, 'line', true), // out of order in the list
      e(9, 900, 'motion', true), // open at the end
    ], 1000);
    const want = { motion: [[100, 300], [900, 1000]], line: [[600, 700]] };
    return JSON.stringify(got) === JSON.stringify(want) ? [] : [JSON.stringify(got)];
  }));
  await step('wheel landing prediction', () => table('wheel', () => {
    const { WheelPredictor } = window.T;
    const bad = [];
    const run = (deltas, h = 900, gapMs = 16) => {
      let now = 0;
      const p = new WheelPredictor(() => now);
      for (const d of deltas) {
        p.push(d);
        now += gapMs;
      }
      return p.predict(h);
    };
    const rows = [[[100, 50, 25], 25], [[10, 20, 40], 100], [[-10, -20, -40], -100], [[300, 400], 520],
      [[300, 400], 450, 500], [[2, 1], 24], [[40, -10], -25], [[100, 90, 80, 70, 60, 50, 40], 1]];
    for (const [deltas, want, h] of rows) {
      const got = run(deltas, h || 900);
      if (want === 1 ? !(got > 24 && got <= 520) : Math.abs(got - want) > 0.01) bad.push(`${deltas}: ${got}, want ${want}`);
    }
    // Samples older than 260 ms do not count: an old fast run is forgotten.
    let now = 0;
    const p = new WheelPredictor(() => now);
    p.push(400);
    now = 300;
    p.push(10);
    if (p.predict(900) !== 25) bad.push(`stale samples counted: ${p.predict(900)}`);
    return bad;
  }));
  await step('thumbnail sheets: lookup and cell position', () => table('thumbs', () => {
    const { thumbs } = window.T;
    const bad = [];
    const sheet = { id: 7, start_ms: 10000, end_ms: 30000, cells: 20, cells_w: 5, cells_h: 4, ms_per_cell: 1000 };
    const rows = [[16500, '25% 33.33333333333333%'], [10000, '0% 0%'], [29999, '100% 100%'], [99999, '100% 100%'], [0, '0% 0%']];
    for (const [t, want] of rows) {
      const got = thumbs.cellStyle(sheet, t).backgroundPosition;
      if (got !== want) bad.push(`t ${t}: ${got}, want ${want}`);
    }
    const s = thumbs.cellStyle(sheet, 10000);
    if (s.backgroundSize !== '500% 400%' || !s.backgroundImage.includes('/rec/thumb/7.jpg')) bad.push(JSON.stringify(s));
    const single = { ...sheet, cells: 3, cells_w: 3, cells_h: 1 };
    if (thumbs.cellStyle(single, 12500).backgroundPosition !== '100% 0%') bad.push('single row');
    const list = thumbs.mergeRows([{ id: 2, start_ms: 40000, end_ms: 50000 }, sheet], [{ id: 2, start_ms: 40000, end_ms: 50000 }, { id: -1, start_ms: 35000, end_ms: 36000 }]);
    if (JSON.stringify(list.map((r) => r.id)) !== '[7,-1,2]') bad.push(`merge ${list.map((r) => r.id)}`);
    const at = (t) => (thumbs.sheetAt(list, t) || { id: null }).id;
    if (at(15000) !== 7 || at(32000) !== null || at(35500) !== -1 || at(5000) !== null || at(45000) !== 2) bad.push('sheetAt');
    return bad;
  }));
  await step('a press that moves 4 px is a click, 5 px a drag', async () => {
    const box = await page.locator('.timeline').boundingBox();
    const { cursor, span } = await page.evaluate(() => ({ cursor: window.T.cursor, span: window.T.span }));
    const mpp = span / box.height;
    const press = async (dy) => {
      await page.evaluate(() => { window.events = []; });
      const x = box.x + 60;
      const y = box.y + 300;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x, y + dy, { steps: 2 });
      await page.mouse.up();
      await page.waitForFunction(() => window.events.some((e) => e.kind === 'settle'), null, { timeout: 3000 });
      return { events: await page.evaluate(() => window.events), y: 300 };
    };
    const click = await press(4);
    const scrubs = click.events.filter((e) => e.kind === 'scrub');
    const clicked = cursor + (box.height * 0.18 - 300) * mpp;
    check(scrubs.length === 1 && Math.abs(scrubs[0].t - clicked) < 1, `4 px: ${JSON.stringify(click.events)}, want one scrub at ${clicked}`);
    const drag = await press(5);
    const last = drag.events.filter((e) => e.kind === 'scrub').pop();
    check(last && Math.abs(last.t - (cursor - 5 * mpp)) < 1, `5 px: ${JSON.stringify(drag.events)}, want a drag to ${cursor - 5 * mpp}`);
    const settle = drag.events.find((e) => e.kind === 'settle');
    check(settle && settle.t === last.t, 'the drag settles where it ended');
  });
  await step('a wheel pans toward older time and settles', async () => {
    const box = await page.locator('.timeline').boundingBox();
    await page.evaluate(() => { window.events = []; });
    await page.mouse.move(box.x + 60, box.y + 300);
    await page.mouse.wheel(0, 100);
    await page.waitForFunction(() => window.events.some((e) => e.kind === 'settle'), null, { timeout: 3000 });
    const ev = await page.evaluate(() => window.events);
    const { cursor, span } = await page.evaluate(() => ({ cursor: window.T.cursor, span: window.T.span }));
    const scrub = ev.find((e) => e.kind === 'scrub');
    check(scrub && Math.abs(scrub.t - (cursor - 100 * (span / box.height))) < 1, `wheel ${JSON.stringify(ev)}`);
    check(ev.some((e) => e.kind === 'predict' && e.t < scrub.t), 'no landing prediction toward older time');
  });

  await page.goto(`${base}/__player-test.html`);
  await page.waitForFunction(() => window.ready);
  await step('HLS wall and media time map through the window', () => table('vod', () => {
    const { vod } = window.P;
    const bad = [];
    const segs = [{ id: 2, start_ms: 20000, duration_ms: 10000 }, { id: 1, start_ms: 0, duration_ms: 10000 },
      { id: 0, start_ms: 40000, duration_ms: 3000 }, { id: 3, start_ms: 35000, duration_ms: 0 }];
    const e = vod.vodEntries(segs);
    if (JSON.stringify(e.map((x) => [x.id, x.offset])) !== '[[1,0],[2,10000]]') bad.push(`entries ${JSON.stringify(e)}`);
    for (const [wall, media] of [[-5000, 0], [0, 0], [5000, 5], [15000, 10], [25000, 15], [30000, 20], [99000, 20]]) {
      if (vod.wallToMedia(e, wall) !== media) bad.push(`wall ${wall}: ${vod.wallToMedia(e, wall)}, want ${media}`);
    }
    for (const [media, wall] of [[0, 0], [9.5, 9500], [10, 20000], [12, 22000], [25, 30000]]) {
      if (vod.mediaToWall(e, media) !== wall) bad.push(`media ${media}: ${vod.mediaToWall(e, media)}, want ${wall}`);
    }
    if (vod.mediaToWall([], 3) !== null) bad.push('empty window');
    return bad;
  }));
  await step('scrub queue, release tail, segment choice and entry ends', () => table('scrub', () => {
    const { ScrubQueue, bridgeSteps, runTail, segmentFor, ByteCache } = window.P;
    const bad = [];
    const timers = { setInterval: () => 1, clearInterval: () => {}, setTimeout: (fn) => { timers.q.push(fn); return 1; }, clearTimeout: () => {}, q: [] };
    const applied = [];
    const q = new ScrubQueue((t) => applied.push(t), { timers });
    for (let i = 1; i <= 30; i++) q.push(i);
    // The first applies at once; past 20 waiting the older half goes.
    if (applied[0] !== 1 || q.q.length > 20 || q.q[q.q.length - 1] !== 30 || q.q[0] <= 2) bad.push(`backlog ${q.q}`);
    q.tick();
    if (applied[1] !== q.last || q.last !== applied[applied.length - 1]) bad.push('tick applies the oldest waiting');
    const rest = q.take();
    if (!rest.length || q.q.length) bad.push('take');
    const b = bridgeSteps(0, 5000);
    if (JSON.stringify(b) !== '[1000,2000,3000,4000,5000]') bad.push(`bridge ${b}`);
    const far = bridgeSteps(0, 100000);
    if (far.length !== 36 || far[35] !== 100000) bad.push(`far bridge ${far.length}`);
    if (JSON.stringify(bridgeSteps(500, 500)) !== '[500]') bad.push('no distance');
    const order = [];
    let done = false;
    runTail({ queued: [10, 20], from: 0, to: 2000, apply: (t) => order.push(t), done: () => { done = true; }, timers });
    while (timers.q.length) timers.q.shift()();
    if (JSON.stringify(order) !== '[10,20,1010,2000]' || !done) bad.push(`tail ${order}`);
    const rows = [{ id: 0, start_ms: 100, end_ms: 200 }, { id: 5, start_ms: 50, end_ms: 60 }, { id: 6, start_ms: 70, end_ms: 90 }, { id: 4, start_ms: 10, end_ms: 40 }];
    const pick = (t) => (segmentFor(rows, t) || { id: null }).id;
    if (pick(20) !== 4 || pick(45) !== 5 || pick(60) !== 6 || pick(95) !== null) bad.push(`segmentFor ${[20, 45, 60, 95].map(pick)}`);
    // The end of an entry ending at 5 s: near it, or, while playing, halted
    // short of it (2: HAVE_CURRENT_DATA) with nothing buffered past it.
    const ends = [
      [{ ct: 4.9, frames: true, readyState: 4 }, true],
      [{ ct: 4.87, frames: true, readyState: 4 }, false], // still playing
      [{ ct: 4.75, frames: false, readyState: 4 }, true],
      [{ ct: 4.87, frames: true, readyState: 2 }, true], // halted short of the end, waiting
      [{ ct: 4.87, frames: true, readyState: 2, halted: false }, false], // a moment's slowdown
      [{ ct: 4.3, frames: true, readyState: 2 }, false], // a stall inside the segment
      [{ ct: 4.87, frames: true, readyState: 2, rangeEnd: 8 }, false], // more appended right after it
      [{ ct: 4.87, frames: true, readyState: 2, seeking: true }, false],
      [{ ct: 4.87, frames: true, readyState: 2, playing: false }, false], // a paused (scrub) picture stays
    ];
    ends.forEach(([c, want], i) => {
      if (window.P.atEntryEnd({ mediaEnd: 5, playing: true, halted: true, seeking: false, rangeEnd: 5, ...c }) !== want) bad.push(`entry end ${i}: want ${want}`);
    });
    const c = new ByteCache(2);
    c.set('a', 1);
    c.set('b', 2);
    c.get('a');
    c.set('c', 3);
    if (c.get('b') !== undefined || c.get('a') !== 1) bad.push('cache keeps the recently used');
    return bad;
  }));
  await step('digital zoom toward the pointer, 1× to 8×, panned inside the picture', () => table('zoom', () => {
    const { zoomAt, clampPan } = window.P;
    const bad = [];
    const one = { scale: 1, x: 0, y: 0 };
    const rows = [
      [zoomAt(one, 2, 100, 100, 400, 300), { scale: 2, x: -100, y: -100 }], // the point under the pointer stays
      [zoomAt(one, 20, 0, 0, 400, 300), { scale: 8, x: 0, y: 0 }],
      [zoomAt({ scale: 2, x: -100, y: -100 }, 0.25, 200, 150, 400, 300), { scale: 1, x: 0, y: 0 }],
      [clampPan({ scale: 2, x: 50, y: -900 }, 400, 300), { scale: 2, x: 0, y: -300 }],
    ];
    rows.forEach(([got, want], i) => { if (JSON.stringify(got) !== JSON.stringify(want)) bad.push(`${i}: ${JSON.stringify(got)}`); });
    return bad;
  }));
  await step('segment fetches retry time-outs, network errors and 5xx only', async () => {
    const r = await page.evaluate(async () => {
      const { fetchBytes } = window.P;
      const real = window.fetch;
      const calls = [];
      const run = async (statuses, url) => {
        let i = 0;
        window.fetch = async () => {
          const s = statuses[Math.min(i++, statuses.length - 1)];
          calls.push(s);
          if (s === 'net') throw new TypeError('network');
          return new Response(new Uint8Array([1, 2, 3]), { status: s });
        };
        try {
          const b = await fetchBytes(url);
          return `ok ${b.byteLength} after ${i}`;
        } catch (e) {
          return `${e.status} after ${i}`;
        } finally {
          window.fetch = real;
        }
      };
      return [await run([503, 'net', 200], '/x1'), await run([404], '/x2'), await run([500, 500, 500, 200], '/x3'), await run([200], '/x1')];
    });
    check(JSON.stringify(r) === JSON.stringify(['ok 3 after 3', '404 after 1', '500 after 3', 'ok 3 after 0']), `fetches ${JSON.stringify(r)}`);
  });
  await step('streams: live quality, scrub stream, slow connection', () => table('streams', () => {
    const { liveStreamFor, recordedStreams, slowConnection } = window.P;
    const bad = [];
    const s = (ID, Live, Width = 100, Height = 100) => ({ ID, Live, Width, Height });
    const cam = { Streams: [s('main', true, 1920, 1080), s('sub', true, 640, 360), s('third', false, 1280, 720)] };
    const q = (quality) => (liveStreamFor(cam, quality) || {}).ID;
    if (q('high') !== 'main' || q('medium') !== 'sub' || q('low') !== 'sub') bad.push(`qualities ${q('high')} ${q('medium')} ${q('low')}`);
    const rec = (streams, scrub) => {
      const r = recordedStreams(cam, { storage: { record_streams: streams }, playback: { scrub_stream: scrub } });
      return `${r.main && r.main.ID}/${r.scrub && r.scrub.ID}`;
    };
    const rows = [[['main', 'sub'], 'sub', 'main/sub'], [['main', 'sub', 'third'], 'third', 'main/third'], [['main', 'sub', 'third'], '', 'main/sub'],
      [['main'], 'sub', 'main/null'], [['main', 'sub'], 'nothing', 'main/sub']];
    for (const [streams, scrub, want] of rows) if (rec(streams, scrub) !== want) bad.push(`${streams} ${scrub}: ${rec(streams, scrub)}`);
    const samples = (aheads) => aheads.map((ahead, i) => ({ t: 10000 - (aheads.length - 1 - i) * 1000, ahead }));
    if (!slowConnection(samples([0.1, 0.2, 0.3, 0.1, 0.9, 0.2]), 10000)) bad.push('6 samples, 5 slow');
    if (slowConnection(samples([0.1, 0.2, 0.3, 0.1]), 10000)) bad.push('4 samples decide');
    if (slowConnection(samples([0.1, 0.2, 0.9, 0.9, 0.1, 0.2]), 10000)) bad.push('4 of 6 slow');
    if (slowConnection(samples([0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1]).slice(0, 3).concat(samples([1, 1, 1])), 10000)) bad.push('old samples');
    return bad;
  }));
}

// ---------------------------------------------------------------------------
// The real view over the test's recordings: p1 (30 min with sound and
// thumbnails), a 2-hour gap, p2 (10 min, no sound), p3 (5 min of another
// camera's segments: another init).
export async function playback(kit, ctx, page) {
  const { args, base, step, check, framesAdvance, shot, resize, eventually, text, PHONE, WIDE } = kit;
  const cam = args.cam;
  const [p1, p2, p3] = [args.p1, args.p2, args.p3];
  const requests = [];
  page.on('request', (r) => requests.push(r.url().replace(base, '')));
  const responses = [];
  page.on('response', (r) => responses.push({ url: r.url().replace(base, ''), status: r.status() }));
  const watch = '.pbstage video.watch';
  const state = () => page.evaluate(() => {
    const o = window.__ovixPlayback;
    const w = o.player && o.player.watch;
    return {
      owner: o.owner, clock: o.clock, cursor: o.cursor, hq: o.hq,
      rebuilds: w ? w.rebuilds : 0, width: w ? w.video.videoWidth : 0, stream: w ? w.stream : '',
      scrubVisible: !!(o.player && o.player.scrubVideo && o.player.scrubVideo.style.visibility === 'visible'),
      ct: w ? Math.round(w.video.currentTime * 100) / 100 : null, paused: w ? w.video.paused : null,
      rs: w ? w.video.readyState : null, jumps: w ? w.jumps : [], seeking: w ? w.video.seeking : null, frames: w ? w.video.getVideoPlaybackQuality().totalVideoFrames : 0,
      rows: w ? [...w.rows.values()].filter((r) => w.entries.some((e) => e.id === r.id)).map((r) => [r.id, r.start_ms % 100000, r.end_ms - r.start_ms, r.seekable ? 1 : 0]) : [],
      walls: w ? w.entries.map((e) => [e.wallStart % 100000, e.wallEnd % 100000]) : [],
      want: w ? w.wantPlay : null, note: w ? w.note : '', bad: w ? [...w.bad] : [],
      entries: w ? w.entries.map((e) => [e.id, Math.round(e.mediaStart * 100) / 100, Math.round(e.mediaEnd * 100) / 100]) : [],
      buffered: w && w.sb ? Array.from({ length: w.sb.buffered.length }, (_, i) => [Math.round(w.sb.buffered.start(i) * 100) / 100, Math.round(w.sb.buffered.end(i) * 100) / 100]) : [],
    };
  });
  // Recorded playback goes on: 5 more frames decoded and the wall clock of
  // the picture half a second on (its media clock may jump back: appends
  // follow the scrub, playback the wall order), within 6 s.
  const playsOn = async () => {
    const shown = await page.waitForFunction((sel) => {
      const v = document.querySelector(sel);
      return v && v.readyState >= 2 && window.__ovixPlayback.player && window.__ovixPlayback.player.wallNow() !== null;
    }, watch, { timeout: 30000 }).then(() => true, () => false);
    check(shown, `recorded playback shows no picture ${JSON.stringify(await state())}`);
    const r = await page.evaluate(async () => {
      const w = window.__ovixPlayback.player.watch;
      const f0 = w.video.getVideoPlaybackQuality().totalVideoFrames;
      const t0 = w.wallNow();
      const moved = () => ({ dt: (w.wallNow() ?? t0) - t0, frames: w.video.getVideoPlaybackQuality().totalVideoFrames - f0, w: w.video.videoWidth });
      for (let i = 0; i < 60; i++) {
        await new Promise((res) => setTimeout(res, 100));
        const m = moved();
        if (m.dt > 500 && m.frames >= 5) return m;
      }
      return moved();
    });
    check(r.dt > 500 && r.frames >= 5 && r.w > 0, `recorded playback does not go on ${JSON.stringify(r)} ${JSON.stringify(await state())}`);
  };
  // Opens the view at t.
  const open = async (t) => {
    await page.goto(`${base}/#/playback?cam=${cam}&t=${t}`);
    await page.locator('[data-view=playback][data-owner=playback]').waitFor();
  };
  const clockNear = async (lo, hi, what, tries = 100) => {
    await eventually(async () => {
      const s = await state();
      return s.clock !== null && s.clock >= lo && s.clock <= hi;
    }, async () => `${what}: clock ${JSON.stringify(await state())}, want ${lo}..${hi}`, tries);
  };

  const t1 = p1[0] + 10 * 60000;
  await step('a deep link opens recorded playback at the time with a window of ±30 min', async () => {
    requests.length = 0;
    await open(t1);
    await playsOn();
    const listing = requests.find((u) => u.startsWith(`/api/recordings/${cam}/main?`));
    check(listing === `/api/recordings/${cam}/main?from=${t1 - 1800000}&to=${t1 + 1800000}`, `first listing ${listing}`);
    await clockNear(t1 - 2000, t1 + 15000, 'deep link');
    const s = await state();
    check(s.stream === args.scrub && s.owner === 'playback', `fast quality watches the scrub stream: ${JSON.stringify(s)}`);
    const snap = await page.locator('a.snapshot').getAttribute('href');
    check(new RegExp(`^/api/snapshot/${cam}\\?at=\\d+&stream=main$`).test(snap), `snapshot link ${snap}`);
    check(await page.locator('.timeline rect.rec').count() > 0, 'no recorded range drawn');
    if (Array.isArray(args.events)) {
      // The camera's motion as violet bars: one per range, as long as it.
      const box = await page.locator('.timeline').boundingBox();
      const want = args.events.map(([a, b]) => (b - a) / (3600000 / box.height)).sort((x, y) => x - y);
      await eventually(async () => (await page.locator('.timeline rect.ev').count()) === want.length,
        async () => `event bars: ${await page.locator('.timeline rect.ev').count()}, want ${want.length}`);
      const got = (await page.$$eval('.timeline rect.ev', (rs) => rs.map((r) => Number(r.getAttribute('height'))))).sort((x, y) => x - y);
      check(got.every((h, i) => Math.abs(h - want[i]) < 2), `event bar heights ${got}, want ${want}`);
    }
  });
  await shot(page, 'playback-recorded-1400x900');

  await step('a seek into the 2-hour gap lands on the first segment after it', async () => {
    await open(p1[1] + 60 * 60000);
    await playsOn();
    await clockNear(p2[0], p2[0] + 12000, 'gap');
  });

  await step('a click on the timeline seeks to the clicked time', async () => {
    const s0 = await state();
    const box = await page.locator('.timeline').boundingBox();
    const y = box.height * 0.18 - 40; // 40 px newer than the cursor
    const want = s0.cursor + 40 * (3600000 / box.height);
    await page.mouse.click(box.x + 60, box.y + y);
    await clockNear(want - 3000, want + 12000, 'click');
    await playsOn();
  });

  await step('scrubbing backwards fills older segments first, with thumbnails', async () => {
    const t = p1[0] + 20 * 60000;
    await open(t);
    await playsOn();
    for (let i = 0; i < 6; i++) await page.click('button[aria-label="Zoom in"]');
    await page.waitForTimeout(500);
    const rows = await (await ctx.request.get(`${base}/api/recordings/${cam}/${args.scrub}?from=${t - 120000}&to=${t + 120000}`)).json();
    const byId = new Map(rows.map((r) => [r.id, r]));
    requests.length = 0;
    const box = await page.locator('.timeline').boundingBox();
    await page.mouse.move(box.x + 60, box.y + box.height / 2);
    for (let i = 0; i < 8; i++) {
      await page.mouse.wheel(0, 40);
      await page.waitForTimeout(40);
    }
    await page.locator('.pbstage .preview').waitFor({ timeout: 5000 });
    const style = await page.locator('.pbstage .preview').getAttribute('style');
    check(/\/rec\/thumb\/-?\d+\.jpg/.test(style || ''), `preview ${style}`);
    await page.locator('[data-view=playback][data-owner=playback]').waitFor({ timeout: 10000 });
    const ids = requests.map((u) => /^\/rec\/segment\/(\d+)$/.exec(u)).filter(Boolean).map((m) => byId.get(Number(m[1]))).filter(Boolean);
    check(ids.length >= 3, `segments fetched while scrubbing: ${requests.filter((u) => u.startsWith('/rec/')).join(' ')}`);
    // After the segment under the cursor, the next ones are older.
    const first = ids[0];
    const next = ids.slice(1, 3);
    check(next.every((r) => r.start_ms < first.start_ms), `fill order ${ids.map((r) => r.start_ms - first.start_ms)}`);
    await playsOn();
  });

  await step('an init change rebuilds the media source and playback goes on', async () => {
    await open(p3[0] - 3000);
    await playsOn();
    await page.selectOption('select.speed', '2');
    const before = await state();
    await eventually(async () => {
      const s = await state();
      return s.clock >= p3[0] + 1000 && s.rebuilds > before.rebuilds && s.width === args.size_b[0];
    }, async () => `no rebuild at the boundary: before ${JSON.stringify(before)} now ${JSON.stringify(await state())}`);
    await playsOn();
    const rate = await page.evaluate((sel) => document.querySelector(sel).playbackRate, watch);
    check(rate === 2, `speed after the rebuild ${rate}, want 2`);
  });

  await step('a gone segment, a broken one and a failing listing: playback goes on or says why', async () => {
    const sub = args.scrub;
    const t = p1[0] + 3 * 60000;
    const rows = (await (await ctx.request.get(`${base}/api/recordings/${cam}/${sub}?from=${t}&to=${t + 60000}`)).json())
      .filter((r) => r.id > 0).sort((a, b) => a.start_ms - b.start_ms);
    // Two segments a few seconds ahead of the playhead: the first answers
    // 404 (retention took it), the second is garbage.
    const gone = rows.find((r) => r.start_ms >= t + 4000);
    const broken = rows.find((r) => r.start_ms >= gone.end_ms + 2000);
    await page.route(`**/rec/segment/${gone.id}`, (r) => r.fulfill({ status: 404, body: '404 page not found\n' }));
    await page.route(`**/rec/segment/${broken.id}`, (r) => r.fulfill({ status: 200, contentType: 'video/mp4', body: Buffer.alloc(4096, 0xab) }));
    await open(t);
    await playsOn();
    // Some 15 s of footage at 1× (less the two passed over).
    await clockNear(broken.end_ms + 1000, broken.end_ms + 20000, `past the gone and the broken segment (${gone.start_ms}, ${broken.start_ms})`, 300);
    await playsOn();
    await page.unroute(`**/rec/segment/${gone.id}`);
    await page.unroute(`**/rec/segment/${broken.id}`);

    // A listing the server refuses: a note, no page error; a time with no
    // recording within 6 h: paused, no time, the scrub over.
    await page.route(`**/api/recordings/${cam}/${sub}?*`, (r) => r.fulfill({ status: 500, body: 'query failed\n' }));
    await open(p2[0] + 60000);
    await page.locator('.pbstage .note', { hasText: 'cannot list recordings' }).waitFor({ timeout: 10000 });
    await page.unroute(`**/api/recordings/${cam}/${sub}?*`);
    await page.goto(`${base}/#/playback?cam=${cam}&t=${p1[0] - 8 * 3600000}`);
    await page.locator('.pbstage .note', { hasText: 'no recording here' }).waitFor({ timeout: 10000 });
    check((await page.locator('[data-view=playback]').getAttribute('data-owner')) === 'playback', 'the view is not in playback');
    check((await text(page, '.clock .big')) === '--:--:--', `clock ${await text(page, '.clock .big')}`);
  });

  await step('recorded sound: a segment without a sidecar plays silently', async () => {
    await open(p2[0] + 30000);
    await playsOn();
    responses.length = 0;
    await page.click('button.audio');
    await eventually(() => responses.some((r) => r.url.startsWith('/rec/segmentaudio/') && r.status === 404), () => `no silent gap: ${JSON.stringify(responses.filter((r) => r.url.startsWith('/rec/')))}`);
    await playsOn();
    // Where the sidecars are the sound is fetched (a new view starts silent).
    await open(p1[0] + 60000);
    await playsOn();
    responses.length = 0;
    await page.click('button.audio');
    await eventually(() => responses.some((r) => r.url.startsWith('/rec/segmentaudio/') && r.status === 200), 'no sound fetched where there is a sidecar');
    await playsOn();
  });

  await step('HQ watches the main stream and hands off from the scrub picture', async () => {
    await open(p1[0] + 5 * 60000);
    await page.click('button.hq');
    await eventually(async () => (await state()).hq && (await state()).stream === 'main', 'HQ does not watch main');
    await playsOn();
    check((await state()).width === args.size_a[0], `main picture ${JSON.stringify(await state())}`);
    // A fine scale (10 minutes on the column): scrubbing shows pictures.
    for (let i = 0; i < 3; i++) await page.click('button[aria-label="Zoom in"]');
    const box = await page.locator('.timeline').boundingBox();
    await page.mouse.move(box.x + 60, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + box.height / 2 + 30, { steps: 6 });
    check((await state()).scrubVisible, 'the scrub picture is not shown while scrubbing');
    await page.mouse.up();
    await eventually(async () => {
      const s = await state();
      return s.owner === 'playback' && !s.scrubVisible;
    }, async () => `no hand-off to the watch picture: ${JSON.stringify(await state())}`);
    await playsOn();
    await page.click('button.hq'); // back to fast
  });

  await step('the native HLS fall-back plays the window from the time asked', async () => {
    const t = p1[0] + 12 * 60000;
    await page.goto(`${base}/#/playback?cam=${cam}&t=${t}&recpath=hls`);
    const vod = '.pbstage .zoomwrap video';
    await eventually(() => page.evaluate(() => {
      const v = document.querySelector('.pbstage .zoomwrap video');
      return v && /\/hls\/[^/]+\/[^/]+\/vod\.m3u8\?from=\d+&to=\d+$/.test(v.getAttribute('src') || '');
    }), 'the element does not play the VOD playlist');
    await framesAdvance(page, vod);
    await clockNear(t - 2000, t + 15000, 'HLS');
  });

  await step('live sound comes over its own socket', async () => {
    await page.goto(`${base}/#/playback?cam=${cam}`);
    await page.locator('[data-view=playback][data-owner=live]').waitFor();
    let frames = 0;
    page.on('websocket', (ws) => {
      if (ws.url().endsWith(`/audio/${cam}/main`)) ws.on('framereceived', () => frames++);
    });
    await page.click('button.audio');
    await eventually(() => frames >= 3, () => `${frames} audio messages`);
    await page.click('button.audio');
  });

  await step('live, then recorded, then live again keeps playing', async () => {
    await page.goto(`${base}/#/playback?cam=${cam}`);
    await page.locator('[data-view=playback][data-owner=live]').waitFor();
    const liveVideo = '.pbstage .zoomwrap video:not(.watch):not(.scrub)';
    await framesAdvance(page, liveVideo);
    const box = await page.locator('.timeline').boundingBox();
    await page.mouse.move(box.x + 60, box.y + box.height / 2);
    await page.mouse.wheel(0, 60);
    await page.locator('[data-view=playback][data-owner=playback]').waitFor({ timeout: 10000 });
    await playsOn();
    await page.click('button.golive');
    await page.locator('[data-view=playback][data-owner=live]').waitFor();
    await framesAdvance(page, liveVideo);
    const snap = await page.locator('a.snapshot').getAttribute('href');
    check(snap === `/api/snapshot/${cam}/latest.jpg`, `live snapshot link ${snap}`);
    await shot(page, 'playback-live-1400x900');
    // The wheel over the picture zooms it; a double click resets.
    const stage = await page.locator('.pbstage').boundingBox();
    await page.mouse.move(stage.x + stage.width / 3, stage.y + stage.height / 3);
    await page.mouse.wheel(0, -300);
    await eventually(async () => /scale\(/.test(await page.locator('.pbstage .zoomwrap').getAttribute('style') || ''), 'the wheel did not zoom the picture');
    await page.mouse.dblclick(stage.x + stage.width / 3, stage.y + stage.height / 3);
    await eventually(async () => !/scale\(/.test(await page.locator('.pbstage .zoomwrap').getAttribute('style') || ''), 'a double click did not reset the zoom');
  });

  await step('phone layout', async () => {
    await open(p1[0] + 60000);
    await resize(page, PHONE);
    await playsOn();
    await shot(page, 'playback-390x844');
    await resize(page, WIDE);
  });
}
