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
export const CACHE_BYTES = 96 * 1024 * 1024;
// Entries a pipeline keeps buffered; past it the ones farthest (in wall
// time) from the playhead go.
const MAX_ENTRIES = 48;
const FILL_MAX_APPENDS = 12;
const AUDIO_RADIUS_MS = 90000;
// What one pipeline keeps buffered: browsers refuse (or silently drop)
// about 150 MB of video per source buffer.
const MAX_VIDEO_BYTES = 100 * 1024 * 1024;
const MAX_AUDIO_BYTES = 12 * 1024 * 1024;

const enc = encodeURIComponent;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class FetchError extends Error {
  constructor(message, status = 0, retryable = false) {
    super(message);
    this.status = status;
    this.retryable = retryable;
  }
}

// Responses by URL and range start; least recently used go first, past 64
// of them or 96 MiB.
export class ByteCache {
  constructor(max = CACHE_ENTRIES, maxBytes = CACHE_BYTES) {
    this.max = max;
    this.maxBytes = maxBytes;
    this.bytes = 0;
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
    this.drop(key);
    this.map.set(key, v);
    this.bytes += v.byteLength || 0;
    while (this.map.size > this.max || (this.bytes > this.maxBytes && this.map.size > 1)) this.drop(this.map.keys().next().value);
  }

  drop(key) {
    const v = this.map.get(key);
    if (v === undefined) return;
    this.bytes -= v.byteLength || 0;
    this.map.delete(key);
  }
}

export const cache = new ByteCache();

// One request. The time-out covers the answer's head and every pause
// between pieces of the body, not the whole body: a large segment on a slow
// link keeps arriving.
async function fetchOnce(url, rangeStart, timeoutMs) {
  const ctl = new AbortController();
  let timer = setTimeout(() => ctl.abort(), timeoutMs);
  const rearm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => ctl.abort(), timeoutMs);
  };
  try {
    const headers = rangeStart > 0 ? { Range: `bytes=${rangeStart}-` } : {};
    const res = await fetch(url, { credentials: 'same-origin', headers, signal: ctl.signal });
    if (!res.ok) throw new FetchError(`${url}: HTTP ${res.status}`, res.status, res.status >= 500);
    if (!res.body || !res.body.getReader) return await res.arrayBuffer();
    const reader = res.body.getReader();
    const parts = [];
    let size = 0;
    for (;;) {
      rearm();
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
      size += value.byteLength;
    }
    const out = new Uint8Array(size);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.byteLength;
    }
    return out.buffer;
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

// Whether playback stands at the end of an entry ending at mediaEnd: within
// the last frame's margin (frame callbacks see each frame, time updates
// come every 250 ms or so), or, while playing, halted short of it (the
// clock still for 250 ms, the element waiting) with nothing buffered on
// from it. Chromium now and then halts the clock on the last frame, more
// than the margin before the buffered end (0.13 s seen at 10 fps), and
// waits there for data that only a jump or a rebuild brings. A paused
// element (a scrub picture) or one that only slowed down stays where it is.
export function atEntryEnd({ ct, mediaEnd, frames, playing, halted, readyState, seeking, rangeEnd }) {
  if (ct >= mediaEnd - (frames ? 0.12 : 0.3)) return true;
  return playing && halted && mediaEnd - ct < 0.5 && readyState < 3 && !seeking && rangeEnd <= mediaEnd + 0.05;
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
    this.silentUntil = 0; // wall time the last silent segment ends
    this.bad = new Set(); // segments that are gone or do not decode
    this.appending = null; // the row whose bytes are being appended
    this.note = ''; // why the last seek shows nothing
    this.endedAt = 0; // wall end of the recording when playback ran out
    this.rate = 1;
    this.errors = [];
    this.decodeFailedAt = -1e9;
    this.op = Promise.resolve(); // SourceBuffer operations, one at a time
    this.seekGen = 0;
    this.fillGen = 0;
    this.filling = false;
    this.pendingFill = null;
    this.reading = false;
    this.wantPlay = false;
    this.fetching = null; // {from, to}: the wall range being fetched
    this.rebuilds = 0;
    this.tickCt = -1; // the clock at the last tick that saw it move, and when
    this.movedAt = 0;
    this.cur = null; // the entry playing at the last tick
    this.switching = false;
    this.quietUntil = 0;
    this.lastResume = 0;
    this.destroyed = false;
    this.onTime = () => this.tick('timeupdate');
    this.onWaiting = () => this.tick('waiting');
    this.onError = () => this.mediaError();
    video.addEventListener('timeupdate', this.onTime);
    video.addEventListener('waiting', this.onWaiting);
    video.addEventListener('error', this.onError);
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

  // The segments overlapping [from, to] (at least). A scrub asks many times a
  // second for nearly the same window: answers are reused for 2 s, or a
  // minute for windows that ended two minutes ago (nothing new lands there).
  async list(from, to) {
    // Short windows go out to whole 2-minute steps, so the windows of a
    // moving scrub or of playback share answers.
    const grid = to - from < 600000 ? 120000 : 1;
    from = Math.floor(from / grid) * grid;
    to = Math.ceil(to / grid) * grid;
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
        const e = new Error('append failed');
        e.decode = true;
        rej(e);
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
    // A new source resets the element's rate.
    this.video.defaultPlaybackRate = this.rate;
    this.video.playbackRate = this.rate;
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
        // Gone (retention took it) or refused: never asked for again.
        if (e.status >= 400 && e.status < 500) this.bad.add(row.id);
        throw e;
      }
      if (gen !== undefined && gen !== this.seekGen) return null;
      if (!this.fits(row)) throw new Error('init changed');
      await this.evict(false, buf.byteLength);
      if (!this.fits(row)) throw new Error('init changed');
      this.sb.timestampOffset = this.cursor;
      this.appending = row;
      try {
        await this.appendRaw(buf);
      } catch (e) {
        if (e.decode) {
          this.bad.add(row.id);
          this.decodeFailedAt = performance.now();
        }
        throw e;
      } finally {
        this.appending = null;
      }
      const end = this.bufferedEnd();
      if (end <= this.cursor + 0.001) throw new Error(`segment ${row.id} added nothing`);
      const entry = { id: row.id, mediaStart: this.cursor, mediaEnd: end, wallStart, wallEnd: row.end_ms,
        durMs: Math.max(1, row.end_ms - wallStart), init: row.init_hash, bytes: buf.byteLength };
      this.cursor = end;
      // What the browser dropped by itself is no longer buffered.
      this.entries = this.entries.filter((e) => this.buffered((e.mediaStart + e.mediaEnd) / 2));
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
  // than 48 or 100 MB (with the `adding` bytes about to come) are buffered,
  // half of them when the browser ran out of room, and sound more than 90 s
  // from the picture. Never the playing one. True when something was freed.
  async evict(quota, adding = 0) {
    const sb = this.sb;
    if (!sb) return false;
    const keep = this.wallNow() ?? 0;
    const playing = this.entryAtMedia(this.video.currentTime);
    const limit = quota ? Math.max(1, this.entries.length >> 1) : MAX_ENTRIES;
    const budget = this.kind === 'audio' ? MAX_AUDIO_BYTES : MAX_VIDEO_BYTES;
    let freed = false;
    for (;;) {
      let far = null;
      let bytes = adding;
      for (const e of this.entries) {
        bytes += e.bytes || 0;
        if (e === playing) continue;
        const d = Math.abs((e.wallStart + e.wallEnd) / 2 - keep);
        if (!far || d > far.d) far = { e, d };
      }
      const over = this.entries.length > limit || bytes > budget || (this.kind === 'audio' && far && far.d > AUDIO_RADIUS_MS);
      if (!far || !over) return freed;
      this.entries = this.entries.filter((x) => x !== far.e);
      if (sb.updating) await this.updated(sb);
      sb.remove(far.e.mediaStart, far.e.mediaEnd);
      await this.updated(sb);
      freed = true;
    }
  }

  // The entry of segment id that starts first (a seek may have appended the
  // segment from a seek point and a fill all of it).
  entryOf(id) {
    let best = null;
    for (const e of this.entries) if (e.id === id && (!best || e.wallStart < best.wallStart)) best = e;
    return best;
  }

  // The element gave up (a segment that does not decode ends the media
  // source): that segment is passed over, a new media source is built and
  // playback goes on from where it was. Three failures within 10 s stop it.
  mediaError() {
    if (this.destroyed || !this.video.error || !this.video.getAttribute('src')) return;
    const now = performance.now();
    this.errors = [...this.errors.filter((t) => now - t < 10000), now];
    // The segment being appended, or the one that just failed to (its
    // error reaches the element a moment later), else the one playing.
    const blamed = performance.now() - this.decodeFailedAt < 2000;
    const culprit = this.appending || (blamed ? null : this.entryAtMedia(this.video.currentTime));
    if (culprit) this.bad.add(culprit.id);
    const wall = this.wallNow() ?? this.lastWall;
    this.log('media_error', { code: this.video.error.code, segment: culprit ? culprit.id : 0 });
    this.teardownSource();
    if (this.errors.length > 3 || wall === undefined || wall === null) {
      this.nothing(wall ?? 0, 'playback failed');
      return;
    }
    const play = this.wantPlay;
    this.seek(wall).then((at) => {
      if (play && at !== null && at !== undefined) this.play();
    }, () => {});
  }

  // Moves the element's clock (why: for the debug trace and tests).
  jump(m, why) {
    this.jumps = [...(this.jumps || []).slice(-7), [why, Math.round(this.video.currentTime * 100) / 100, Math.round(m * 100) / 100]];
    this.video.currentTime = m;
  }

  setRate(x) {
    this.rate = x;
    this.video.defaultPlaybackRate = x;
    this.video.playbackRate = x;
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

  // The end of the buffered range holding media time m; m when none does.
  rangeEnd(m) {
    const b = this.sb ? this.sb.buffered : null;
    if (b) for (let i = 0; i < b.length; i++) if (m >= b.start(i) && m < b.end(i)) return b.end(i);
    return m;
  }

  buffered(m) {
    const b = this.sb ? this.sb.buffered : null;
    if (!b) return false;
    for (let i = 0; i < b.length; i++) if (m >= b.start(i) && m < b.end(i) - 0.02) return true;
    return false;
  }

  // The segment for t among rows (holding or following it), passing over
  // the ones that proved missing or broken.
  pick(rows, t) {
    return segmentFor(rows.filter((r) => !this.bad.has(r.id)), t);
  }

  // Moves the picture to wall time t. Resolves with the wall time it shows,
  // null when no recording holds or follows t within 6 h (then it pauses;
  // `note` says why when it was not that), undefined when a newer seek took
  // over. row: go to that segment (the next one at a boundary, which may
  // start inside the one before it) instead of the one a listing finds.
  async seek(t, { prebuffer = true, row = null } = {}) {
    const gen = ++this.seekGen;
    this.fillGen++;
    const have = row ? this.entryOf(row.id) : this.entryAtWall(t);
    if (have && this.ms && this.ms.readyState === 'open' && this.buffered(this.mediaOf(have, Math.max(t, have.wallStart)))) {
      this.jump(this.mediaOf(have, Math.max(t, have.wallStart)), 'seek-buffered');
      this.note = '';
      this.endedAt = 0;
      if (prebuffer) this.readAhead();
      return Math.max(t, have.wallStart);
    }
    const point = this.kind === 'video' && !row ? this.seekPoint(t) : Promise.resolve(null);
    let seg = row;
    let entry = null;
    let wallStart = t;
    for (let tries = 0; !entry; tries++) {
      try {
        if (!seg) seg = this.pick(await this.list(t - 1000, t + 60000), t);
        if (!seg && gen === this.seekGen) seg = this.pick(await this.list(t - 1000, t + SEEK_GAP_MS), t);
      } catch (e) {
        if (gen !== this.seekGen || this.destroyed) return undefined;
        return this.nothing(t, 'cannot list recordings', e);
      }
      if (gen !== this.seekGen || this.destroyed) return undefined;
      if (!seg) return this.nothing(t, '');
      if (this.kind === 'audio' && this.silent.has(seg.id)) {
        this.silentUntil = seg.end_ms;
        return this.nothing(t, '');
      }
      try {
        ({ entry, wallStart } = await this.land(seg, t, tries ? null : point, gen));
      } catch (e) {
        if (gen !== this.seekGen) return undefined;
        // A segment that is gone (or broken): the next one instead.
        if (this.bad.has(seg.id) && tries < 3) {
          t = Math.max(t, seg.end_ms);
          seg = null;
          continue;
        }
        return this.nothing(t, 'playback failed', e);
      }
      if (gen !== this.seekGen) return undefined;
      if (!entry) {
        this.silentUntil = seg.end_ms;
        return this.nothing(t, ''); // an audio segment without sound
      }
    }
    const pos = this.mediaOf(entry, Math.max(t, wallStart));
    this.jump(pos, 'seek');
    this.note = '';
    this.endedAt = 0;
    if (prebuffer) this.prebuffer(seg, gen);
    return entry.wallStart + (pos - entry.mediaStart) * 1000;
  }

  // A seek that found nothing to show: paused, and the reason kept.
  nothing(t, why, err = null) {
    this.video.pause();
    this.wantPlay = false;
    this.note = why;
    this.log('seek_nothing', { t, why, err: err ? err.message : '' });
    if (err) console.warn(`recorded seek: ${why}: ${err.message}`);
    return null;
  }

  // Appends seg for a seek to t: from the seek point's byte offset when the
  // answer names it, to the open buffer when its init fits, else into a
  // rebuilt MediaSource. Throws when the segment cannot be had.
  async land(seg, t, point, gen) {
    let wallStart = seg.start_ms;
    let range = 0;
    if (point && seg.seekable && t > seg.start_ms) {
      const p = await point;
      if (p && p.segment && p.segment.id === seg.id) {
        wallStart = p.keyframe_ms;
        range = p.range_start;
      }
    }
    this.fetching = { from: wallStart, to: seg.end_ms };
    try {
      let entry = null;
      let appended = false;
      if (this.fits(seg)) {
        try {
          entry = await this.appendSegment(seg, range, wallStart);
          appended = true;
        } catch (e) {
          if (e instanceof FetchError) throw e;
          this.log('warm_append_failed', { err: e.message });
        }
      }
      if (gen !== this.seekGen) return { entry: null, wallStart };
      if (!appended) {
        await this.rebuild(seg.init_hash);
        if (gen !== this.seekGen) return { entry: null, wallStart };
        entry = await this.appendSegment(seg, range, wallStart);
      }
      return { entry, wallStart };
    } finally {
      if (gen === this.seekGen) this.fetching = null;
    }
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
      if (r.id === e.id || r.start_ms <= from || r.start_ms > e.wallEnd + NEXT_GAP_MS || this.bad.has(r.id)) continue;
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
      const next = r && this.entryOf(r.id);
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
      const from = (this.rows.get(last.id) || { start_ms: last.wallStart }).start_ms;
      const usable = (r) => r.id > 0 && r.start_ms > from && !this.entryOf(r.id) && !this.silent.has(r.id) && !this.bad.has(r.id);
      const first = (rows) => rows.filter(usable).sort((a, b) => a.start_ms - b.start_ms)[0];
      // A recording that runs on names its next segment in what was listed
      // already; a gap (or nothing known) asks the server.
      let next = first([...this.rows.values()]);
      if (!next || next.start_ms > last.wallEnd + 1000) next = first(await this.list(last.wallEnd, last.wallEnd + NEXT_GAP_MS));
      if (gen !== this.seekGen) return;
      if (!next) {
        // Nothing newer yet: ask again in a second, not on every time
        // update; once the picture is at the end, look further (6 h).
        this.quietUntil = performance.now() + 1000;
        if (ahead < 0.5 && this.wantPlay) this.runOut(last);
        return;
      }
      if (!this.fits(next)) return; // another init: the boundary rebuilds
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

  // The picture reached the end of what is recorded within an hour: the
  // next recording within 6 h plays, else playback stops at the end
  // ("end of recording"; endedAt tells the view where).
  runOut(last) {
    if (this.endedAt === last.wallEnd) return;
    this.endedAt = last.wallEnd;
    this.seek(last.wallEnd + 1).then((at) => {
      if (at === null) {
        if (!this.note) this.note = 'end of recording';
      } else if (at !== undefined) {
        this.endedAt = 0;
        this.play();
      }
    }, () => {});
  }

  // The watchdog's stall check, every 750 ms while playing is wanted: an
  // element that paused by itself (its clock still for half a watchdog
  // period or more) is started again.
  stallCheck(now) {
    if (!this.wantPlay || !this.video.paused || now - this.movedAt < WATCHDOG_MS / 2) return;
    if (now - this.lastResume <= RESUME_THROTTLE_MS) return;
    this.lastResume = now;
    this.video.play().catch(() => {});
  }

  // Keeps playback moving along the wall order: on time updates, "waiting"
  // and a watchdog every 750 ms.
  tick(why) {
    if (this.destroyed || !this.sb) return;
    const ct = this.video.currentTime;
    const now = performance.now();
    if (Math.abs(ct - this.tickCt) > 0.001) {
      this.tickCt = ct;
      this.movedAt = now;
    }
    if (why === 'watchdog') this.stallCheck(now);
    const e = this.entryAtMedia(ct);
    const prev = this.cur;
    this.cur = e;
    if (e) this.lastWall = e.wallStart + (ct - e.mediaStart) * 1000;
    if (e && prev && e !== prev && !this.video.paused && ct - e.mediaStart < 0.6 &&
        Math.abs(e.mediaStart - prev.mediaEnd) < 0.05) {
      // Played over the end of prev into whatever was appended after it:
      // go to prev's successor in wall order instead.
      const r = this.nextRow(prev);
      const want = r && this.entryOf(r.id);
      if (want !== e) {
        if (want) {
          this.jump(want.mediaStart + 0.001, 'flowover');
        } else {
          this.seek(r ? r.start_ms : prev.wallEnd, { row: r }).then(() => this.wantPlay && this.video.play().catch(() => {}), () => {});
        }
        return;
      }
    }
    if (e && atEntryEnd({ ct, mediaEnd: e.mediaEnd, frames: this.frames, playing: this.wantPlay && !this.video.paused,
      halted: now - this.movedAt >= 250, readyState: this.video.readyState, seeking: this.video.seeking, rangeEnd: this.rangeEnd(ct) })) {
      const r = this.nextRow(e);
      const next = r && this.entryOf(r.id);
      if (next && Math.abs(next.mediaStart - e.mediaEnd) > 0.05) {
        this.jump(next.mediaStart + 0.001, 'boundary');
      } else if (!next && r && !this.fits(r)) {
        // The next segment needs another init: rebuild at the boundary.
        if (this.switching) return;
        this.switching = true;
        this.log('init_switch', { from: this.initHash, to: r.init_hash });
        this.seek(r.start_ms, { row: r }).then(() => {
          if (this.wantPlay) this.video.play().catch(() => {});
        }, () => {}).finally(() => { this.switching = false; });
        return;
      }
    }
    if (why === 'frame') return;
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
    // A seek still under way is older than this position: it must not move
    // the picture back when it lands.
    this.seekGen++;
    const e = this.entryAtWall(t);
    if (e && this.buffered(this.mediaOf(e, t))) {
      this.jump(this.mediaOf(e, t), 'peek');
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
    this.video.removeEventListener('error', this.onError);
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
    if (this.cancelRelease) this.cancelRelease();
    this.cancelRelease = null;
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
      this.cancelRelease = () => resolve(undefined);
      this.tail = runTail({
        queued,
        from: this.queue.last,
        to: landing,
        apply: (t) => this.applyScrub(t),
        done: () => {
          this.tail = null;
          this.cancelRelease = null;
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
    const scrubbing = this.scrub !== this.watch ? this.scrub.seek(t, { prebuffer: false }).catch(() => null) : null;
    const shown = await this.watch.seek(t);
    if (gen !== this.gen) return undefined;
    if (shown === null) {
      this.watch.pause();
      this.showScrub(false);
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
