// Live camera sound: a hidden <audio> with its own MediaSource fed by the
// WebSocket /audio/{cam}/{stream} (AAC in fragmented MP4). It never touches
// the video pipeline. After each append it keeps close to the live edge:
// outside the last buffered range or more than 4 s behind its end it jumps
// to 0.75 s before the end; media more than 12 s behind both the end and the
// current time is removed (when that frees more than 0.5 s). "waiting",
// "stalled" and "suspend" recover the same way, with a play retry at most
// every 250 ms. A lost socket is retried like the video pipeline's.
import { AUDIO_TYPE, mediaSourceClass } from './codec.js';
import { dlog } from './debug.js';

const MAX_QUEUE = 200;
const enc = encodeURIComponent;

export function audioSupported() {
  const MS = mediaSourceClass();
  try {
    return !!MS && MS.isTypeSupported(AUDIO_TYPE);
  } catch {
    return false;
  }
}

// The live stream of a camera whose sound the server can relay (G.711).
export function audioStream(cam) {
  const g711 = (s) => s.Live && s.HasAudio && /^(pcma|pcmu|g711)/i.test(s.AudioCodec || '');
  const streams = cam.Streams || [];
  return streams.find((s) => s.ID === 'main' && g711(s)) || streams.find(g711) || null;
}

export class LiveAudio {
  constructor({ cam, stream }) {
    this.cam = cam;
    this.stream = stream;
    this.audio = document.createElement('audio');
    this.audio.autoplay = true;
    this.queue = [];
    this.attempts = 0;
    this.lastPlay = 0;
    this.destroyed = false;
    this.gen = 0;
    for (const ev of ['waiting', 'stalled', 'suspend']) this.audio.addEventListener(ev, () => this.recover(true));
    this.connect();
  }

  connect() {
    if (this.destroyed) return;
    const gen = ++this.gen;
    const MS = mediaSourceClass();
    this.ms = new MS();
    this.sb = null;
    this.queue = [];
    const url = URL.createObjectURL(this.ms);
    this.audio.src = url;
    this.ms.addEventListener('sourceopen', () => {
      URL.revokeObjectURL(url);
      if (gen !== this.gen) return;
      this.sb = this.ms.addSourceBuffer(AUDIO_TYPE);
      this.sb.mode = 'sequence';
      this.sb.addEventListener('updateend', () => {
        this.recover(false);
        this.pump();
      });
      this.pump();
    }, { once: true });
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${proto}//${location.host}/audio/${enc(this.cam)}/${enc(this.stream)}`);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onmessage = (ev) => {
      if (gen !== this.gen || !(ev.data instanceof ArrayBuffer)) return;
      this.attempts = 0;
      if (this.queue.length >= MAX_QUEUE) this.queue.shift();
      this.queue.push(ev.data);
      this.pump();
    };
    ws.onclose = () => {
      if (gen !== this.gen || this.destroyed) return;
      this.attempts++;
      dlog('audio', { ev: 'lost', cam: this.cam, stream: this.stream });
      this.timer = setTimeout(() => this.connect(), Math.min(1000 * this.attempts, 5000));
    };
  }

  pump() {
    const sb = this.sb;
    if (!sb || sb.updating || this.ms.readyState !== 'open' || !this.queue.length) return;
    try {
      sb.appendBuffer(this.queue.shift());
    } catch (e) {
      dlog('audio', { ev: 'append_error', err: e.message });
    }
  }

  // Back near the live edge, old media out, playing.
  recover(retryPlay) {
    const a = this.audio;
    const sb = this.sb;
    if (!sb || !sb.buffered.length) return;
    const end = sb.buffered.end(sb.buffered.length - 1);
    const start = sb.buffered.start(sb.buffered.length - 1);
    if (a.currentTime < start || a.currentTime > end || end - a.currentTime > 4) a.currentTime = Math.max(start, end - 0.75);
    const cut = Math.min(end, a.currentTime) - 12;
    if (!sb.updating && cut - sb.buffered.start(0) > 0.5) {
      try {
        sb.remove(sb.buffered.start(0), cut);
      } catch {
        // busy: the next append tries again
      }
    }
    const now = performance.now();
    if ((retryPlay || a.paused) && now - this.lastPlay >= 250) {
      this.lastPlay = now;
      a.play().catch(() => {});
    }
  }

  destroy() {
    this.destroyed = true;
    this.gen++;
    clearTimeout(this.timer);
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.close();
    }
    this.audio.removeAttribute('src');
    this.audio.load();
  }
}
