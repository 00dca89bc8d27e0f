// Recorded playback for browsers that cannot feed MSE this stream's codec:
// the element plays the HLS VOD playlist of a window itself. Wall time and
// media time are mapped through the window's finalized segments: a
// segment's media offset is the sum of the durations before it, a wall time
// in a gap maps to the start of the next segment, past the end to the total.
import { apiGet } from './api.js';

const enc = encodeURIComponent;

// Finalized segments (positive id and duration), sorted, with media offsets.
export function vodEntries(segments) {
  const s = segments.filter((x) => x.id > 0 && x.duration_ms > 0).sort((a, b) => a.start_ms - b.start_ms);
  let offset = 0;
  return s.map((x) => {
    const e = { id: x.id, start: x.start_ms, dur: x.duration_ms, offset };
    offset += x.duration_ms;
    return e;
  });
}

const total = (entries) => (entries.length ? entries[entries.length - 1].offset + entries[entries.length - 1].dur : 0);

// Seconds of media for a wall time (ms).
export function wallToMedia(entries, wall) {
  for (const e of entries) {
    if (wall < e.start) return e.offset / 1000;
    if (wall < e.start + e.dur) return (e.offset + wall - e.start) / 1000;
  }
  return total(entries) / 1000;
}

// Wall time (ms) of a media position (seconds); null without entries.
export function mediaToWall(entries, media) {
  if (!entries.length) return null;
  const m = media * 1000;
  for (const e of entries) {
    if (m < e.offset + e.dur) return e.start + Math.max(0, m - e.offset);
  }
  const last = entries[entries.length - 1];
  return last.start + last.dur;
}

export class VodPlayer {
  constructor({ cam, stream, video }) {
    this.cam = cam;
    this.stream = stream;
    this.video = video;
    this.entries = [];
    this.from = 0;
    this.to = 0;
    this.gen = 0;
  }

  // Plays the window [from, to] from wall time t; the wall time it landed
  // on, or null when the window holds nothing from t on.
  async seek(t, { from = t - 30 * 60000, to = t + 30 * 60000 } = {}) {
    const gen = ++this.gen;
    if (!(t >= this.from && t < this.to && this.entries.length)) {
      const q = `from=${Math.floor(from)}&to=${Math.ceil(to)}`;
      const rows = await apiGet(`/api/recordings/${enc(this.cam)}/${enc(this.stream)}?${q}`);
      if (gen !== this.gen) return undefined;
      this.entries = vodEntries(rows);
      this.from = from;
      this.to = to;
      this.video.src = `/hls/${enc(this.cam)}/${enc(this.stream)}/vod.m3u8?${q}`;
      await new Promise((res) => {
        this.video.addEventListener('loadedmetadata', res, { once: true });
        this.video.addEventListener('error', res, { once: true });
      });
      if (gen !== this.gen) return undefined;
    }
    const media = wallToMedia(this.entries, t);
    if (media >= total(this.entries) / 1000) return null;
    this.video.currentTime = media;
    return mediaToWall(this.entries, media);
  }

  wallNow() {
    return mediaToWall(this.entries, this.video.currentTime);
  }

  // The elements the view mounts.
  elements() {
    return [this.video];
  }

  destroy() {
    this.gen++;
    this.video.removeAttribute('src');
    this.video.load();
  }
}
