// Client debug telemetry. Off by default; on with local storage
// "ovix_debug" = "1", "debug=1" in the page URL, or the playback bar's toggle.
// While on, dlog(category, fields) queues events (at most 1000; more are
// only counted as dropped), a flush 1 s after the first queued event posts
// them to /api/debug/clientlog, and a hidden page sends what is left as a
// beacon. Each trace (one per switch-on) has a 16-hex-digit identifier.
const KEY = 'ovix_debug';
const TRACE_KEY = 'ovix_debug_trace';
const ENDPOINT = '/api/debug/clientlog';
const MAX_QUEUE = 1000;
// keep-alive requests and beacons may carry 64 KiB in all; batches stay below
const MAX_BATCH_BYTES = 48 * 1024;

let enabled = false;
let traceId = '';
let seq = 0;
let queue = [];
let dropped = 0;
let flushTimer = 0;
let inFlight = false;
let samplerTimer = 0;
const listeners = new Set();

function store(area, key, value) {
  try {
    if (value === undefined) return area.getItem(key);
    area.setItem(key, value);
  } catch {
    // storage disabled: the setting lasts for this page only
  }
  return null;
}

function newTraceId() {
  const b = new Uint8Array(8);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

export function isDebug() {
  return enabled;
}

export function debugTrace() {
  return traceId;
}

export function onDebugChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function setDebug(on) {
  if (on === enabled) return;
  store(localStorage, KEY, on ? '1' : '0');
  if (on) {
    traceId = newTraceId();
    store(sessionStorage, TRACE_KEY, traceId);
    seq = 0;
    enabled = true;
    startSampler();
    dlog('debug', { on: true, ua: navigator.userAgent });
  } else {
    dlog('debug', { on: false });
    flush();
    enabled = false;
    clearInterval(samplerTimer);
    samplerTimer = 0;
  }
  for (const fn of listeners) fn(enabled);
}

export function dlog(cat, fields = {}) {
  if (!enabled) return;
  if (queue.length >= MAX_QUEUE) {
    dropped++;
    return;
  }
  queue.push({ t: Date.now(), pt: Math.round(performance.now()), trace_id: traceId, seq: ++seq, cat, ...fields });
  if (!flushTimer) flushTimer = setTimeout(flush, 1000);
}

// Takes events from the front of the queue up to the size limit.
function takeBatch() {
  const events = [];
  let size = 64;
  while (queue.length) {
    const n = JSON.stringify(queue[0]).length + 1;
    if (events.length && size + n > MAX_BATCH_BYTES) break;
    if (n > MAX_BATCH_BYTES) {
      queue.shift();
      dropped++;
      continue;
    }
    events.push(queue.shift());
    size += n;
  }
  const body = JSON.stringify({ trace_id: traceId, dropped, events });
  dropped = 0;
  return body;
}

export function flush() {
  clearTimeout(flushTimer);
  flushTimer = 0;
  if (!queue.length && !dropped) return;
  if (inFlight) {
    // one post at a time; this one follows the post under way
    flushTimer = setTimeout(flush, 1000);
    return;
  }
  inFlight = true;
  fetch(ENDPOINT, {
    method: 'POST',
    credentials: 'same-origin',
    keepalive: true,
    headers: { 'Content-Type': 'application/json' },
    body: takeBatch(),
  })
    .catch(() => {})
    .finally(() => {
      inFlight = false;
      if (queue.length && !flushTimer) flushTimer = setTimeout(flush, 1000);
    });
}

function beacon() {
  if (!queue.length && !dropped) return;
  clearTimeout(flushTimer);
  flushTimer = 0;
  if (navigator.sendBeacon) {
    navigator.sendBeacon(ENDPOINT, new Blob([takeBatch()], { type: 'application/json' }));
  }
}

// Once a second: the largest playing video's buffer ahead, bit rate,
// decoded frame rate and dropped frames.
let last = null;
function sample() {
  let best = null;
  let area = 0;
  for (const v of document.querySelectorAll('video')) {
    if (v.readyState < 2 || !v.offsetParent) continue;
    const a = v.clientWidth * v.clientHeight;
    if (a > area) {
      area = a;
      best = v;
    }
  }
  if (!best) {
    last = null;
    return;
  }
  const q = best.getVideoPlaybackQuality ? best.getVideoPlaybackQuality() : null;
  const now = performance.now();
  const bytes = best.webkitVideoDecodedByteCount || 0;
  const frames = q ? q.totalVideoFrames : 0;
  let ahead = 0;
  for (let i = 0; i < best.buffered.length; i++) {
    if (best.buffered.start(i) <= best.currentTime && best.currentTime <= best.buffered.end(i)) {
      ahead = best.buffered.end(i) - best.currentTime;
    }
  }
  if (last && last.video === best) {
    const dt = (now - last.at) / 1000;
    dlog('sample', {
      ahead_s: Math.round(ahead * 1000) / 1000,
      kbps: Math.round(((bytes - last.bytes) * 8) / 1000 / dt),
      fps: Math.round(((frames - last.frames) / dt) * 10) / 10,
      dropped_frames: q ? q.droppedVideoFrames : 0,
    });
  }
  last = { video: best, at: now, bytes, frames };
}

function startSampler() {
  clearInterval(samplerTimer);
  samplerTimer = setInterval(sample, 1000);
}

function init() {
  const fromURL = /(^|[?&])debug=1(&|$)/.test(location.search.slice(1)) ||
    /[?&]debug=1(&|$)/.test(location.hash);
  if (store(localStorage, KEY) === '1' || fromURL) {
    traceId = store(sessionStorage, TRACE_KEY) || newTraceId();
    store(sessionStorage, TRACE_KEY, traceId);
    enabled = true;
    startSampler();
  }
  window.addEventListener('pagehide', beacon);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') beacon();
  });
}

init();
