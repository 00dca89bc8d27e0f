// The live video pipeline shared by the wall's preview, the grid and the
// playback view. It owns its <video> element (muted); views mount
// `pipeline.video` where they want it, so a pre-warmed pipeline can move
// into the playback view with its buffered picture.
//
// MSE path: one MediaSource with one SourceBuffer in "sequence" mode (so
// the first fragment plays at time 0, wherever the camera's clock stands),
// fed from the WebSocket /mse/{cam}/{stream}: every message is queued, and
// the queue drains one chunk per update end while the MediaSource is open.
// The socket opens at once, beside the media source: what arrives before
// the source is open waits in the queue.
// HLS path: the element plays /hls/{cam}/{stream}/index.m3u8 itself.
// Either way the pipeline never gives up: a lost connection is retried
// after min(1000 × attempts, 5000) ms until destroy(). It never seeks or
// changes the playback rate.
import { codecsFromInit, fallbackType, mediaSourceClass } from './codec.js';
import { cannotDecode, livePath } from './capabilities.js';
import { dlog } from './debug.js';

// Chunks waiting for the source buffer; past this the pipeline has fallen
// so far behind that starting again is better than holding more memory.
const MAX_QUEUE = 300;
const MAX_QUEUE_BYTES = 16 * 1024 * 1024;
const KEEP_BEHIND_S = 10;

function makeVideo() {
  const v = document.createElement('video');
  v.muted = true;
  v.defaultMuted = true;
  v.autoplay = true;
  v.playsInline = true;
  v.setAttribute('playsinline', '');
  v.disableRemotePlayback = true;
  return v;
}

const enc = encodeURIComponent;

export class LiveVideo {
  // cam, stream: identifiers; codec: the camera list's "h264"/"h265";
  // fragMs: fragment duration to ask for (0: the server's default).
  constructor({ cam, stream, codec = '', fragMs = 0 }) {
    this.cam = cam;
    this.stream = stream;
    this.codec = codec;
    this.fragMs = fragMs;
    this.video = makeVideo();
    this.path = livePath(codec);
    this.born = performance.now();
    this.attempts = 0;
    this.destroyed = false;
    this.gen = 0;
    this.timer = 0;
    this.listeners = new Set();
    this.state = { status: 'connecting', path: this.path, retryAt: 0, error: '' };
    this.bytes = 0;
    this.stalls = 0;
    this.lastStallMs = 0;
    this.ws = null;
    this.ms = null;
    this.sb = null;
    this.type = ''; // the source buffer's type, from the init segment
    this.queue = [];
    this.queuedBytes = 0;
    this.fatal = false;
    this.objectURL = '';
    this.video.addEventListener('playing', () => this.onHLSPlaying());
    this.video.addEventListener('error', () => this.onMediaError());
    if (this.path === 'none') {
      this.fatal = true;
      this.set({ status: 'failed', error: cannotDecode(codec) });
      return;
    }
    this.connect();
  }

  // fn(state) on every change of status or error; returns the unsubscribe.
  subscribe(fn) {
    this.listeners.add(fn);
    fn(this.state);
    return () => this.listeners.delete(fn);
  }

  // Link statistics for the statistics overlay.
  stats() {
    return { bytes: this.bytes, stalls: this.stalls, lastStallMs: this.lastStallMs, path: this.path, status: this.state.status };
  }

  ageMs() {
    return performance.now() - this.born;
  }

  set(patch) {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn(this.state);
  }

  url() {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const q = new URLSearchParams();
    if (this.fragMs > 0) q.set('frag_ms', String(this.fragMs));
    if (this.path === 'transcode') q.set('transcode', 'h264');
    const qs = q.toString();
    return `${proto}//${location.host}/mse/${enc(this.cam)}/${enc(this.stream)}${qs ? '?' + qs : ''}`;
  }

  connect() {
    if (this.destroyed) return;
    const gen = ++this.gen;
    dlog('live', { ev: 'connect', cam: this.cam, stream: this.stream, path: this.path, attempt: this.attempts });
    if (this.path === 'hls') {
      this.video.src = `/hls/${enc(this.cam)}/${enc(this.stream)}/index.m3u8`;
      this.video.play().catch(() => {});
      return;
    }
    const MS = mediaSourceClass();
    const ms = new MS();
    this.ms = ms;
    this.queue = [];
    this.sb = null;
    this.type = '';
    this.objectURL = URL.createObjectURL(ms);
    ms.addEventListener('sourceopen', () => {
      this.revokeURL();
      if (gen === this.gen) this.pump();
    }, { once: true });
    // A media source closed or ended under us (memory pressure, a decoder
    // error): start again rather than sit on a frozen picture.
    for (const ev of ['sourceclose', 'sourceended']) {
      ms.addEventListener(ev, () => {
        if (gen === this.gen && this.ws) this.lost(ev);
      });
    }
    this.video.src = this.objectURL;
    this.openSocket(gen);
  }

  openSocket(gen) {
    const ws = new WebSocket(this.url());
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onmessage = (ev) => {
      if (gen === this.gen && ev.data instanceof ArrayBuffer) this.onMessage(ev.data);
    };
    ws.onclose = (ev) => {
      if (gen === this.gen) this.lost(`closed ${ev.code}`);
    };
  }

  onMessage(data) {
    this.bytes += data.byteLength;
    if (!this.type && !this.chooseType(new Uint8Array(data))) return;
    if (this.state.status !== 'live') {
      this.attempts = 0;
      this.set({ status: 'live', retryAt: 0, error: '' });
    }
    if (this.queue.length >= MAX_QUEUE || this.queuedBytes + data.byteLength > MAX_QUEUE_BYTES) {
      this.lost('fell behind');
      return;
    }
    this.queue.push(data);
    this.queuedBytes += data.byteLength;
    this.pump();
  }

  // The first message is the init segment: it names the codec. False when
  // this browser cannot play it (the pipeline has moved on or failed).
  chooseType(init) {
    const codecs = codecsFromInit(init);
    const type = codecs ? `video/mp4; codecs="${codecs}"` : fallbackType(this.codec);
    const MS = mediaSourceClass();
    if (!MS.isTypeSupported(type)) {
      const hevc = codecs ? codecs.startsWith('h') : this.codec === 'h265';
      if (hevc && this.path !== 'transcode') {
        // This camera's HEVC (a profile the browser lacks, say): the
        // server's H.264 copy instead, at once.
        dlog('live', { ev: 'to_transcode', cam: this.cam, stream: this.stream, type });
        this.path = 'transcode';
        this.set({ path: this.path });
        this.attempts = 0;
        this.teardown();
        this.connect();
        return false;
      }
      // Nothing this browser can play: say so and stop trying.
      this.fail(cannotDecode(hevc ? 'h265' : 'h264'));
      return false;
    }
    this.type = type;
    return true;
  }

  // The source buffer, made once the media source is open and the type is
  // known; false until then.
  ensureBuffer() {
    if (this.sb) return true;
    if (!this.type || !this.ms || this.ms.readyState !== 'open') return false;
    try {
      this.sb = this.ms.addSourceBuffer(this.type);
      this.sb.mode = 'sequence';
    } catch (e) {
      this.set({ error: `source buffer: ${e.message}` });
      this.ws.close();
      return false;
    }
    this.sb.addEventListener('updateend', () => {
      this.pump();
      if (this.video.paused && this.video.buffered.length) this.video.play().catch(() => {});
    });
    return true;
  }

  pump() {
    if (!this.ensureBuffer()) return;
    const sb = this.sb;
    if (sb.updating || !this.ms || this.ms.readyState !== 'open' || !this.queue.length) return;
    try {
      sb.appendBuffer(this.queue[0]);
      this.queuedBytes -= this.queue.shift().byteLength;
    } catch (e) {
      if (e.name === 'QuotaExceededError') {
        // The chunk stays at the front and is tried again on the update end
        // the eviction brings.
        this.evict();
      } else {
        dlog('live', { ev: 'append_error', cam: this.cam, stream: this.stream, err: e.message });
        this.queuedBytes -= this.queue.shift().byteLength;
      }
    }
  }

  // Frees everything from the first buffered second up to 10 s behind the
  // playhead.
  evict() {
    const b = this.sb.buffered;
    if (!b.length) return;
    const from = b.start(0);
    const to = this.video.currentTime - KEEP_BEHIND_S;
    if (to > from) {
      try {
        this.sb.remove(from, to);
      } catch {
        // removal refused while updating: the next update end pumps again
      }
    } else if (!this.sb.updating) {
      // Nothing old enough to free and no update end to come: a stuck
      // buffer, started again.
      this.lost('quota');
    }
  }

  // A stream this browser cannot play: the error stays, no more attempts.
  fail(error) {
    this.teardown();
    this.fatal = true;
    this.set({ status: 'failed', error, retryAt: 0 });
  }

  onHLSPlaying() {
    if (this.path !== 'hls' || this.destroyed) return;
    this.attempts = 0;
    this.set({ status: 'live', retryAt: 0, error: '' });
  }

  // A playlist that fails, or a decoder that gives up on the MSE stream:
  // start again.
  onMediaError() {
    if (this.destroyed || !this.video.error || !this.video.getAttribute('src')) return;
    if (this.path !== 'hls' && !this.ms) return;
    this.lost(`media error ${this.video.error.code}`);
  }

  revokeURL() {
    if (this.objectURL) URL.revokeObjectURL(this.objectURL);
    this.objectURL = '';
  }

  // Closes the socket, ends the stream, clears the queue.
  teardown() {
    this.gen++;
    this.revokeURL();
    clearTimeout(this.timer);
    this.timer = 0;
    if (this.ws) {
      this.ws.onmessage = null;
      this.ws.onclose = null;
      try {
        this.ws.close();
      } catch {
        // already closed
      }
      this.ws = null;
    }
    if (this.ms && this.ms.readyState === 'open') {
      try {
        this.ms.endOfStream();
      } catch {
        // a source buffer still updating: the media source goes anyway
      }
    }
    this.ms = null;
    this.sb = null;
    this.type = '';
    this.queue = [];
    this.queuedBytes = 0;
    if (this.path === 'hls') {
      this.video.removeAttribute('src');
      this.video.load();
    }
  }

  lost(why) {
    if (this.destroyed || this.fatal) return;
    const wasLive = this.state.status === 'live';
    this.teardown();
    if (wasLive) {
      this.stalls++;
      this.lastStallMs = Date.now();
    }
    this.attempts++;
    const delay = Math.min(1000 * this.attempts, 5000);
    dlog('live', { ev: 'lost', cam: this.cam, stream: this.stream, why, retry_ms: delay });
    this.set({ status: 'reconnecting', retryAt: Date.now() + delay });
    this.timer = setTimeout(() => this.connect(), delay);
  }

  destroy() {
    if (this.destroyed) return;
    this.teardown();
    this.destroyed = true;
    this.listeners.clear();
    this.video.removeAttribute('src');
    this.video.load();
    this.video.remove();
  }
}
