// Recorded playback through Media Source Extensions.
//
// A RecordedPipeline stitches recorded segments into one SourceBuffer in
// "sequence" mode: each append lands right after the previous one, so
// recording gaps vanish on the media timeline, and an entry per append maps
// media time back to wall time. Appends need not come in wall order (a scrub
// fill works outward from the cursor), so playback follows the wall order of
// the entries, not the media order: at the end of an entry it moves to the
// entry of the next segment.
//
// The DualPlayer runs a "watch" pipeline and, when the camera records a
// distinct low-resolution stream, a "scrub" pipeline on a second element:
// scrubbing shows the scrub picture, releasing hands off to the watch
// picture at the time the scrub picture shows.
import { apiGet } from './lib/api.js';
import { AUDIO_TYPE, codecsFromInit, fallbackType, mediaSourceClass } from './lib/codec.js';
import { dlog } from './lib/debug.js';
import { ScrubQueue } from './lib/playbackScrub.js';
import { runTail } from './lib/scrubTail.js';

export const LOOKAHEAD_S = 15;
export const NEXT_GAP_MS = 60 * 60000;
export const SEEK_GAP_MS = 6 * 3600000;
export const PREBUFFER_S = 8;
export const PREBUFFER_SEGMENTS = 3;
export const WATCHDOG_MS = 750;
export const FETCH_TIMEOUT_MS = 2500;
export const RESUME_THROTTLE_MS = 1000;
export const RETRY_DELAYS_MS = [80, 160];
export const CACHE_ENTRIES = 64;
// Entries a pipeline keeps buffered; past it the ones farthest (in wall
// time) from the playhead go.
const MAX_ENTRIES = 48;
const FILL_MAX_APPENDS = 12;
const AUDIO_RADIUS_MS = 90000;

const enc = encodeURIComponent;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class FetchError extends Error {
  constructor(message, status = 0, retryable = false) {
    super(message);
    this.status = status;
    this.retryable = retryable;
  }
}

// Responses by URL and range start; least recently used go first.
export class ByteCache {
  constructor(max = CACHE_ENTRIES) {
    this.max = max;
    this.map = new Map();
  }

  get(key) {
    const v = this.map.get(key);
    if (v !== undefined) {
      this.map.delete(key);
      this.map.set(key, v);
    }
    return v;
  }

  set(key, v) {
    this.map.delete(key);
    this.map.set(key, v);
    while (this.map.size > this.max) this.map.delete(this.map.keys().next().value);
  }
}

export const cache = new ByteCache();

async function fetchOnce(url, rangeStart, timeoutMs) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const headers = rangeStart > 0 ? { Range: `bytes=${rangeStart}-` } : {};
    const res = await fetch(url, { credentials: 'same-origin', headers, signal: ctl.signal });
    if (!res.ok) throw new FetchError(`${url}: HTTP ${res.status}`, res.status, res.status >= 500);
    return await res.arrayBuffer();
  } catch (e) {
    if (e instanceof FetchError) throw e;
    throw new FetchError(`${url}: ${ctl.signal.aborted ? 'timed out' : e.message}`, 0, true);
  } finally {
    clearTimeout(timer);
  }
}

// The bytes of url from rangeStart on, from the cache when there. Time-outs,
// network errors and 5xx answers are retried after 80 ms and 160 ms.
export async function fetchBytes(url, rangeStart = 0, { timeoutMs = FETCH_TIMEOUT_MS, delays = RETRY_DELAYS_MS } = {}) {
  const key = `${url}@${rangeStart}`;
  const hit = cache.get(key);
  if (hit) return hit;
  for (let attempt = 0; ; attempt++) {
    try {
      const buf = await fetchOnce(url, rangeStart, timeoutMs);
      cache.set(key, buf);
      return buf;
    } catch (e) {
      if (!e.retryable || attempt >= delays.length) throw e;
      await sleep(delays[attempt]);
    }
  }
}

// The finalized segment that holds t or follows it (rows in any order).
export function segmentFor(rows, t) {
  let best = null;
  for (const r of rows) {
    if (!(r.id > 0) || r.end_ms <= t) continue;
    if (!best || r.start_ms < best.start_ms) best = r;
  }
  return best;
}

const once = (target, ev) => new Promise((res) => target.addEventListener(ev, res, { once: true }));

export class RecordedPipeline {
  // kind "video" (segments of /rec/segment with the stream's init file) or
  // "audio" (/rec/segmentaudio, self-contained; a 404 is a silent gap).
  constructor({ cam, stream, video, kind = 'video', codec = '' }) {
    this.cam = cam;
    this.stream = stream;
    this.video = video;
    this.kind = kind;
    this.codec = codec;
    this.ms = null;
    this.sb = null;
    this.initHash = '';
    this.cursor = 0; // media end of everything appended
    this.entries = [];
    this.rows = new Map(); // id -> listed row
    this.listings = []; // recent answers {from, to, at, rows}
    this.silent = new Set(); // audio segments without a sidecar
    this.op = Promise.resolve(); // SourceBuffer operations, one at a time
    this.seekGen = 0;
    this.fillGen = 0;
    this.filling = false;
    this.pendingFill = null;
    this.reading = false;
    this.wantPlay = false;
    this.fetching = null; // {from, to}: the wall range being fetched
    this.rebuilds = 0;
    this.pendingSwitch = null; // the next segment needs another init
    this.lastCt = -1;
    this.cur = null; // the entry playing at the last tick
    this.switching = false;
    this.quietUntil = 0;
    this.lastResume = 0;
    this.destroyed = false;
    this.onTime = () => this.tick('timeupdate');
    this.onWaiting = () => this.tick('waiting');
    video.addEventListener('timeupdate', this.onTime);
    video.addEventListener('waiting', this.onWaiting);
    this.watchdog = setInterval(() => this.tick('watchdog'), Math.max(25, WATCHDOG_MS));
    // Entry boundaries are met frame by frame where the browser says when a
    // frame shows; time updates come only every 250 ms or so.
    this.frames = typeof video.requestVideoFrameCallback === 'function';
    if (this.frames) {
      const frame = () => {
        if (this.destroyed) return;
        this.tick('frame');
        video.requestVideoFrameCallback(frame);
      };
      video.requestVideoFrameCallback(frame);
    }
  }

  log(ev, fields = {}) {
    dlog('rec', { ev, cam: this.cam, stream: this.stream, kind: this.kind, ...fields });
  }

  // The segments overlapping [from, to]. A scrub asks many times a second
  // for nearly the same window: answers are reused for 2 s, or a minute for
  // windows that ended two minutes ago (nothing new lands there).
  async list(from, to) {
    from = Math.floor(from);
    to = Math.ceil(to);
    const now = Date.now();
    const hit = this.listings.find((l) => l.from <= from && l.to >= to && now - l.at < (l.to < l.at - 120000 ? 60000 : 2000));
    if (hit) return hit.rows.filter((r) => r.end_ms >= from && r.start_ms <= to);
    const rows = (await apiGet(`/api/recordings/${enc(this.cam)}/${enc(this.stream)}?from=${from}&to=${to}`)) || [];
    for (const r of rows) if (r.id > 0) this.rows.set(r.id, r);
    if (this.rows.size > 20000) this.rows = new Map([...this.rows].slice(-10000));
    this.listings = [{ from, to, at: now, rows }, ...this.listings.slice(0, 7)];
    return rows;
  }

  async seekPoint(t) {
    try {
      return await apiGet(`/api/recordings/${enc(this.cam)}/${enc(this.stream)}/seekpoint?at=${Math.floor(t)}`);
    } catch (e) {
      if (e.status !== 404) this.log('seekpoint_error', { err: e.message });
      return null;
    }
  }

  // Runs fn after every SourceBuffer operation queued before it.
  serial(fn) {
    const p = this.op.then(fn, fn);
    this.op = p.catch(() => {});
    return p;
  }

  // Resolves when the buffer's current operation ends; rejects when it
  // fails.
  updated(sb) {
    return new Promise((res, rej) => {
      const off = () => {
        sb.removeEventListener('updateend', ok);
        sb.removeEventListener('error', bad);
      };
      const ok = () => {
        off();
        res();
      };
      const bad = () => {
        off();
        rej(new Error('append failed'));
      };
      sb.addEventListener('updateend', ok);
      sb.addEventListener('error', bad);
    });
  }

  // Appends bytes; a full buffer first gives up the entries farthest from
  // the playhead and the append is tried again (twice at most).
  async appendRaw(bytes) {
    for (let attempt = 0; ; attempt++) {
      const sb = this.sb;
      if (!sb || !this.ms || this.ms.readyState !== 'open') throw new Error('media source closed');
      try {
        sb.appendBuffer(bytes);
      } catch (e) {
        if (e.name !== 'QuotaExceededError' || attempt >= 2 || !(await this.evict(true))) throw e;
        continue;
      }
      await this.updated(sb);
      return;
    }
  }

  bufferedEnd() {
    const b = this.sb ? this.sb.buffered : null;
    return b && b.length ? b.end(b.length - 1) : 0;
  }

  // A new MediaSource for segments of initHash (the element's old one and
  // its entries go), after the buffer operations queued before it.
  rebuild(initHash) {
    return this.serial(() => this.rebuildNow(initHash));
  }

  async rebuildNow(initHash) {
    this.teardownSource();
    const MS = mediaSourceClass();
    const ms = new MS();
    this.ms = ms;
    this.rebuilds++;
    const url = URL.createObjectURL(ms);
    this.video.src = url;
    const init = this.kind === 'video'
      ? fetchBytes(`/rec/${enc(this.cam)}/${enc(this.stream)}/init/${enc(initHash)}.mp4`)
      : Promise.resolve(null);
    init.catch(() => {});
    await once(ms, 'sourceopen');
    URL.revokeObjectURL(url);
    const bytes = await init;
    if (this.ms !== ms) throw new Error('superseded');
    let type = AUDIO_TYPE;
    if (bytes) {
      const codecs = codecsFromInit(new Uint8Array(bytes));
      type = codecs ? `video/mp4; codecs="${codecs}"` : fallbackType(this.codec);
    }
    this.sb = ms.addSourceBuffer(type);
    this.sb.mode = 'sequence';
    this.initHash = initHash;
    if (bytes) await this.appendRaw(bytes);
    this.log('rebuild', { init: initHash });
  }

  teardownSource() {
    this.entries = [];
    this.cursor = 0;
    this.sb = null;
    this.initHash = '';
    this.pendingSwitch = null;
    this.cur = null;
    if (this.ms && this.ms.readyState === 'open') {
      try {
        this.ms.endOfStream();
      } catch {
        // still updating: it goes anyway
      }
    }
    this.ms = null;
  }

  // Appends one segment (from the byte offset of a seek point when given)
  // and returns its entry, or null for an audio segment without a sidecar.
  // gen: the seek generation a background append belongs to; a newer seek
  // skips it.
  appendSegment(row, rangeStart = 0, wallStart = row.start_ms, gen = undefined) {
    const url = this.kind === 'video' ? `/rec/segment/${row.id}` : `/rec/segmentaudio/${row.id}`;
    const bytes = fetchBytes(url, rangeStart);
    bytes.catch(() => {});
    return this.serial(async () => {
      const have = this.entries.find((e) => e.id === row.id && e.wallStart <= wallStart);
      if (have) return have;
      let buf;
      try {
        buf = await bytes;
      } catch (e) {
        if (this.kind === 'audio' && e.status === 404) {
          this.silent.add(row.id);
          return null;
        }
        throw e;
      }
      if (gen !== undefined && gen !== this.seekGen) return null;
      if (!this.fits(row)) throw new Error('init changed');
      await this.evict(false);
      if (!this.fits(row)) throw new Error('init changed');
      this.sb.timestampOffset = this.cursor;
      await this.appendRaw(buf);
      const end = this.bufferedEnd();
      if (end <= this.cursor + 0.001) throw new Error(`segment ${row.id} added nothing`);
      const entry = { id: row.id, mediaStart: this.cursor, mediaEnd: end, wallStart, wallEnd: row.end_ms,
        durMs: Math.max(1, row.end_ms - wallStart), init: row.init_hash };
      this.cursor = end;
      this.entries.push(entry);
      return entry;
    });
  }

  // Whether row can be appended to the open source buffer: audio segments
  // carry their own init, video ones need the buffer's.
  fits(row) {
    return !!this.sb && !!this.ms && this.ms.readyState === 'open' && (this.kind === 'audio' || this.initHash === row.init_hash);
  }

  // Frees the entries farthest (in wall time) from the playhead while more
  // than 48 are buffered, half of them when the browser ran out of room, and
  // sound more than 90 s from the picture. Never the playing one. True when
  // something was freed.
  async evict(quota) {
    const sb = this.sb;
    if (!sb) return false;
    const keep = this.wallNow() ?? 0;
    const playing = this.entryAtMedia(this.video.currentTime);
    const limit = quota ? Math.max(1, this.entries.length >> 1) : MAX_ENTRIES;
    let freed = false;
    for (;;) {
      let far = null;
      for (const e of this.entries) {
        if (e === playing) continue;
        const d = Math.abs((e.wallStart + e.wallEnd) / 2 - keep);
        if (!far || d > far.d) far = { e, d };
      }
      if (!far || (this.entries.length <= limit && !(this.kind === 'audio' && far.d > AUDIO_RADIUS_MS))) return freed;
      this.entries = this.entries.filter((x) => x !== far.e);
      if (sb.updating) await this.updated(sb);
      sb.remove(far.e.mediaStart, far.e.mediaEnd);
      await this.updated(sb);
      freed = true;
    }
  }

  entryAtMedia(m) {
    return this.entries.find((e) => m >= e.mediaStart - 0.001 && m < e.mediaEnd) || null;
  }

  entryAtWall(t) {
    return this.entries.find((e) => t >= e.wallStart && t < e.wallEnd) || null;
  }

  mediaOf(e, t) {
    return Math.min(e.mediaEnd - 0.05, Math.max(e.mediaStart, e.mediaStart + (t - e.wallStart) / 1000));
  }

  // The wall time shown now; null when nothing is.
  wallNow() {
    const e = this.entryAtMedia(this.video.currentTime);
    if (!e) return null;
    return Math.min(e.wallEnd, e.wallStart + (this.video.currentTime - e.mediaStart) * 1000);
  }

  buffered(m) {
    const b = this.sb ? this.sb.buffered : null;
    if (!b) return false;
    for (let i = 0; i < b.length; i++) if (m >= b.start(i) && m < b.end(i) - 0.02) return true;
    return false;
  }

  // Moves the picture to wall time t. Resolves with the wall time it shows,
  // null when no recording holds or follows t within 6 h (then it pauses),
  // undefined when a newer seek took over.
  // row: go to that segment (the next one at a boundary, which may start
  // inside the one before it) instead of the one a listing finds for t.
  async seek(t, { prebuffer = true, row = null } = {}) {
    const gen = ++this.seekGen;
    this.fillGen++;
    const have = row ? this.entries.find((e) => e.id === row.id && e.wallStart <= t) : this.entryAtWall(t);
    if (have && this.ms && this.ms.readyState === 'open' && this.buffered(this.mediaOf(have, t))) {
      this.video.currentTime = this.mediaOf(have, t);
      if (prebuffer) this.readAhead();
      return t;
    }
    const point = this.kind === 'video' && !row ? this.seekPoint(t) : Promise.resolve(null);
    let seg = row || segmentFor(await this.list(t - 1000, t + 60000), t);
    if (!seg && gen === this.seekGen) seg = segmentFor(await this.list(t - 1000, t + SEEK_GAP_MS), t);
    if (gen !== this.seekGen || this.destroyed) return undefined;
    if (!seg) {
      this.video.pause();
      this.log('seek_nothing', { t });
      return null;
    }
    let wallStart = seg.start_ms;
    let range = 0;
    if (seg.seekable && t > seg.start_ms) {
      const p = await point;
      if (p && p.segment && p.segment.id === seg.id) {
        wallStart = p.keyframe_ms;
        range = p.range_start;
      }
    }
    this.fetching = { from: wallStart, to: seg.end_ms };
    let entry = null;
    try {
      if (this.fits(seg)) {
        entry = await this.appendSegment(seg, range, wallStart).catch((e) => {
          this.log('warm_append_failed', { err: e.message });
          return null;
        });
      }
      if (gen !== this.seekGen) return undefined;
      if (!entry) {
        await this.rebuild(seg.init_hash);
        if (gen !== this.seekGen) return undefined;
        entry = await this.appendSegment(seg, range, wallStart);
      }
    } catch (e) {
      if (gen !== this.seekGen) return undefined;
      this.log('seek_failed', { t, err: e.message });
      console.warn('recorded seek failed:', e.message);
      return null;
    } finally {
      if (gen === this.seekGen) this.fetching = null;
    }
    if (gen !== this.seekGen) return undefined;
    if (!entry) return null; // an audio segment without sound
    const pos = this.mediaOf(entry, Math.max(t, wallStart));
    this.video.currentTime = pos;
    if (prebuffer) this.prebuffer(seg, gen);
    return entry.wallStart + (pos - entry.mediaStart) * 1000;
  }

  // Up to 3 following segments of the same init starting within 8 s after
  // the target's end, in the background.
  async prebuffer(seg, gen) {
    try {
      const rows = (await this.list(seg.end_ms - 500, seg.end_ms + PREBUFFER_S * 1000 + 60000))
        .filter((r) => r.id > 0 && r.id !== seg.id && r.start_ms > seg.start_ms && r.start_ms <= seg.end_ms + PREBUFFER_S * 1000)
        .sort((a, b) => a.start_ms - b.start_ms);
      for (const r of rows.slice(0, PREBUFFER_SEGMENTS)) {
        if (gen !== this.seekGen || r.init_hash !== this.initHash) return;
        if (!this.entries.some((e) => e.id === r.id)) await this.appendSegment(r, 0, r.start_ms, gen);
      }
    } catch (e) {
      this.log('prebuffer_failed', { err: e.message });
    }
  }

  // The next recorded segment after entry e in wall order (from the rows
  // listed so far), or null: the one starting first after e's segment. It
  // may start before e ends (a camera clock stepped back): its start wins.
  nextRow(e) {
    const row = this.rows.get(e.id);
    const from = row ? row.start_ms : e.wallStart;
    let best = null;
    for (const r of this.rows.values()) {
      if (r.id === e.id || r.start_ms <= from || r.start_ms > e.wallEnd + NEXT_GAP_MS) continue;
      if (!best || r.start_ms < best.start_ms) best = r;
    }
    return best;
  }

  // From the playing entry along the wall order as far as appended: the
  // seconds buffered ahead and the last entry of that run.
  run() {
    let e = this.entryAtMedia(this.video.currentTime);
    if (!e) return { ahead: 0, last: null };
    let ahead = e.mediaEnd - this.video.currentTime;
    for (let n = 0; n < 64; n++) {
      const r = this.nextRow(e);
      const next = r && this.entries.find((x) => x.id === r.id);
      if (!next) break;
      ahead += next.mediaEnd - next.mediaStart;
      e = next;
    }
    return { ahead, last: e };
  }

  // Appends the next segment when less than 15 s lie ahead.
  async readAhead() {
    if (this.reading || this.filling || !this.sb || performance.now() < this.quietUntil) return;
    const { ahead, last } = this.run();
    if (!last || ahead >= LOOKAHEAD_S) return;
    this.reading = true;
    const gen = this.seekGen;
    try {
      const rows = await this.list(last.wallEnd, last.wallEnd + NEXT_GAP_MS);
      const from = (this.rows.get(last.id) || { start_ms: last.wallStart }).start_ms;
      const next = rows.filter((r) => r.id > 0 && r.start_ms > from && !this.entries.some((e) => e.id === r.id) && !this.silent.has(r.id))
        .sort((a, b) => a.start_ms - b.start_ms)[0];
      if (!next || gen !== this.seekGen) {
        // Nothing newer yet (the recording's newest segment plays): ask
        // again in a second, not on every time update.
        this.quietUntil = performance.now() + 1000;
        return;
      }
      if (!this.fits(next)) {
        this.pendingSwitch = next;
        return;
      }
      this.fetching = { from: next.start_ms, to: next.end_ms };
      await this.appendSegment(next, 0, next.start_ms, gen);
    } catch (e) {
      this.log('read_ahead_failed', { err: e.message });
      console.warn('read-ahead failed:', e.message);
    } finally {
      this.reading = false;
      this.fetching = null;
    }
  }

  // Keeps playback moving along the wall order: on time updates, "waiting"
  // and a watchdog every 750 ms.
  tick(why) {
    if (this.destroyed || !this.sb) return;
    const ct = this.video.currentTime;
    const e = this.entryAtMedia(ct);
    const prev = this.cur;
    this.cur = e;
    if (e && prev && e !== prev && !this.video.paused && ct - e.mediaStart < 0.6 &&
        Math.abs(e.mediaStart - prev.mediaEnd) < 0.05) {
      // Played over the end of prev into whatever was appended after it:
      // go to prev's successor in wall order instead.
      const r = this.nextRow(prev);
      const want = r && this.entries.find((x) => x.id === r.id);
      if (want !== e) {
        if (want) {
          this.video.currentTime = want.mediaStart + 0.001;
        } else {
          this.seek(r ? r.start_ms : prev.wallEnd, { row: r }).then(() => this.wantPlay && this.video.play().catch(() => {}));
        }
        return;
      }
    }
    if (e && ct >= e.mediaEnd - (this.frames ? 0.12 : 0.3)) {
      const r = this.nextRow(e);
      const next = r && this.entries.find((x) => x.id === r.id);
      if (next && Math.abs(next.mediaStart - e.mediaEnd) > 0.05) {
        this.video.currentTime = next.mediaStart + 0.001;
      } else if (!next && r && !this.fits(r)) {
        // The next segment needs another init: rebuild at the boundary.
        if (this.switching) return;
        this.switching = true;
        this.log('init_switch', { from: this.initHash, to: r.init_hash });
        this.seek(r.start_ms, { row: r }).then(() => {
          if (this.wantPlay) this.video.play().catch(() => {});
        }).finally(() => { this.switching = false; });
        return;
      }
    }
    if (why === 'frame') return;
    if (why === 'watchdog' && this.wantPlay) {
      const stuck = Math.abs(ct - this.lastCt) < 0.05;
      this.lastCt = ct;
      if (stuck && this.video.paused && performance.now() - this.lastResume > RESUME_THROTTLE_MS) {
        this.lastResume = performance.now();
        this.video.play().catch(() => {});
      }
    }
    this.readAhead();
  }

  // Fills the footage around centre: the segment at the cursor first, then
  // outward in the direction of motion first. One fill at a time; the newest
  // asked for meanwhile runs next; a seek cancels fills in flight.
  fill(centre, radius, dir = 1) {
    if (this.filling) {
      this.pendingFill = { centre, radius, dir };
      return;
    }
    this.filling = true;
    this.runFill(centre, radius, dir, this.fillGen).finally(() => {
      this.filling = false;
      const p = this.pendingFill;
      this.pendingFill = null;
      if (p && !this.destroyed) this.fill(p.centre, p.radius, p.dir);
    });
  }

  async runFill(centre, radius, dir, gen) {
    try {
      const rows = (await this.list(centre - radius, centre + radius)).filter((r) => r.id > 0);
      const at = rows.find((r) => r.start_ms <= centre && centre < r.end_ms) || segmentFor(rows, centre);
      if (!at) return;
      const newer = rows.filter((r) => r.start_ms > at.start_ms).sort((a, b) => a.start_ms - b.start_ms);
      const older = rows.filter((r) => r.start_ms < at.start_ms).sort((a, b) => b.start_ms - a.start_ms);
      const order = [at, ...(dir >= 0 ? [...newer, ...older] : [...older, ...newer])];
      let appended = 0;
      for (const r of order) {
        if (gen !== this.fillGen || this.destroyed || appended >= FILL_MAX_APPENDS) return;
        if (this.entries.some((e) => e.id === r.id) || this.silent.has(r.id)) continue;
        if (!this.fits(r)) {
          if (r !== at) continue;
          await this.rebuild(r.init_hash);
        }
        this.fetching = { from: r.start_ms, to: r.end_ms };
        await this.appendSegment(r);
        appended++;
        if (r === at) this.showPending();
      }
    } catch (e) {
      this.log('fill_failed', { err: e.message });
    } finally {
      this.fetching = null;
    }
  }

  // Shows t at once when it is buffered, else fetches around it; the picture
  // follows when the segment arrives.
  peek(t, dir) {
    this.peekAt = t;
    const e = this.entryAtWall(t);
    if (e && this.buffered(this.mediaOf(e, t))) {
      this.video.currentTime = this.mediaOf(e, t);
      return true;
    }
    this.fill(t, 45000, dir);
    return false;
  }

  showPending() {
    const t = this.peekAt;
    if (t === undefined) return;
    const e = this.entryAtWall(t);
    if (e) this.video.currentTime = this.mediaOf(e, t);
  }

  // Wall ranges buffered, for the timeline's strip.
  wallRanges() {
    return this.entries.map((e) => [e.wallStart, e.wallEnd]);
  }

  play() {
    this.wantPlay = true;
    return this.video.play().catch(() => {});
  }

  pause() {
    this.wantPlay = false;
    this.video.pause();
  }

  destroy() {
    this.destroyed = true;
    this.seekGen++;
    this.fillGen++;
    clearInterval(this.watchdog);
    this.video.removeEventListener('timeupdate', this.onTime);
    this.video.removeEventListener('waiting', this.onWaiting);
    this.teardownSource();
    this.video.removeAttribute('src');
    this.video.load();
  }
}

function makeVideo(cls) {
  const v = document.createElement('video');
  v.muted = true;
  v.playsInline = true;
  v.setAttribute('playsinline', '');
  v.className = cls;
  return v;
}

// The watch pipeline and, when the camera records a distinct scrub stream
// and the quality is HQ, a scrub pipeline on a second element.
export class DualPlayer {
  constructor({ cam, watchStream, scrubStream, codec = '', scrubCodec = '' }) {
    this.cam = cam;
    this.watchVideo = makeVideo('watch');
    this.watch = new RecordedPipeline({ cam, stream: watchStream, video: this.watchVideo, codec });
    if (scrubStream && scrubStream !== watchStream) {
      this.scrubVideo = makeVideo('scrub');
      this.scrubVideo.style.visibility = 'hidden';
      this.scrub = new RecordedPipeline({ cam, stream: scrubStream, video: this.scrubVideo, codec: scrubCodec });
    } else {
      this.scrubVideo = null;
      this.scrub = this.watch;
    }
    this.gen = 0; // every gesture and seek; guards deferred plays
    this.lastFill = 0;
    this.tail = null;
    this.queue = new ScrubQueue((t) => this.applyScrub(t));
    this.dir = -1;
    this.lastScrub = null;
    this.listeners = new Set();
  }

  elements() {
    return this.scrubVideo ? [this.watchVideo, this.scrubVideo] : [this.watchVideo];
  }

  showScrub(on) {
    if (!this.scrubVideo) return;
    this.scrubVideo.style.visibility = on ? 'visible' : 'hidden';
    this.watchVideo.style.visibility = on ? 'hidden' : 'visible';
  }

  // One position of a scrub gesture.
  scrubTo(t) {
    this.gen++;
    if (this.tail) this.tail.cancel();
    this.tail = null;
    if (this.lastScrub !== null && t !== this.lastScrub) this.dir = t > this.lastScrub ? 1 : -1;
    this.lastScrub = t;
    this.queue.push(t);
  }

  applyScrub(t) {
    this.watch.pause();
    if (this.scrub !== this.watch) this.scrub.pause();
    this.showScrub(true);
    this.scrub.peek(t, this.dir);
    const now = performance.now();
    if (now - this.lastFill >= 80) {
      this.lastFill = now;
      this.scrub.fill(t, 45000, this.dir);
    }
  }

  // Near where a wheel will land: fetch ahead of it.
  prewarm(t) {
    this.scrub.fill(t, 45000, this.dir);
  }

  // The gesture ended at landing: the queued tail plays out quickly, then
  // both pipelines seek and the watch picture takes over.
  release(landing, { play = true } = {}) {
    const gen = ++this.gen;
    const queued = this.queue.take();
    return new Promise((resolve) => {
      this.tail = runTail({
        queued,
        from: this.queue.last,
        to: landing,
        apply: (t) => this.applyScrub(t),
        done: () => {
          this.tail = null;
          this.lastScrub = null;
          resolve(gen === this.gen ? this.seek(landing, { play }) : undefined);
        },
      });
    });
  }

  // Seeks both pipelines; resolves with the wall time shown, null when
  // nothing is recorded there, undefined when superseded.
  async seek(t, { play = true } = {}) {
    const gen = ++this.gen;
    const asked = performance.now();
    const scrubbing = this.scrub !== this.watch ? this.scrub.seek(t, { prebuffer: false }) : null;
    const shown = await this.watch.seek(t);
    if (gen !== this.gen) return undefined;
    if (shown === null) {
      this.watch.pause();
      return null;
    }
    if (shown === undefined) return undefined;
    let at = shown;
    if (scrubbing) {
      await Promise.race([scrubbing, new Promise((r) => setTimeout(r, 50))]);
      const visible = this.scrub.wallNow();
      const elapsed = performance.now() - asked;
      // Hand off where the scrub picture stands, when it is close to what
      // was asked, so the picture does not jump back.
      if (visible !== null && visible >= t - 750 && visible <= t + Math.max(5000, elapsed + 750)) {
        const e = this.watch.entryAtWall(visible);
        if (e && this.watch.buffered(this.watch.mediaOf(e, visible))) {
          this.watch.video.currentTime = this.watch.mediaOf(e, visible);
          at = visible;
        }
      }
      if (gen !== this.gen) return undefined;
      this.scrub.pause();
    }
    this.showScrub(false);
    if (play) this.watch.play();
    this.emit();
    return at;
  }

  wallNow() {
    return this.watch.wallNow();
  }

  onChange(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  emit() {
    for (const fn of this.listeners) fn();
  }

  destroy() {
    this.gen++;
    this.queue.stop();
    if (this.tail) this.tail.cancel();
    this.watch.destroy();
    if (this.scrub !== this.watch) this.scrub.destroy();
    for (const v of this.elements()) v.remove();
    this.listeners.clear();
  }
}
