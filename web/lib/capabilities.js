// How a camera's live stream reaches this browser, chosen per stream, and
// which of a camera's streams a view plays.
//
// Paths:
//   "mse"       WebSocket /mse/{cam}/{stream} into Media Source Extensions,
//               when MSE decodes the stream's codec;
//   "hls"       the element plays /hls/{cam}/{stream}/index.m3u8 natively,
//               when MSE cannot but the element plays HLS and the codec;
//   "transcode" MSE with the server's H.264 copy of an H.265 stream
//               (/mse/{cam}/{stream}?transcode=h264), when neither works;
//   "none"      no MSE at all and no native HLS: the stream cannot be shown.
//
// For tests and diagnosis the choice can be forced: "livepath=mse|hls|transcode"
// in the page's query string (or the hash route's query), else local storage
// "ovix.livePath" with the same values. The URL wins.
import { mediaSourceClass, mseDecodes } from './codec.js';

const PATHS = ['mse', 'hls', 'transcode'];
export const LIVE_PATH_KEY = 'ovix.livePath';

export function forcedLivePath() {
  const fromHash = location.hash.includes('?') ? location.hash.slice(location.hash.indexOf('?') + 1) : '';
  const q = new URLSearchParams(location.search).get('livepath') || new URLSearchParams(fromHash).get('livepath');
  if (PATHS.includes(q)) return q;
  let stored = null;
  try {
    stored = localStorage.getItem(LIVE_PATH_KEY);
  } catch {
    // storage disabled
  }
  return PATHS.includes(stored) ? stored : '';
}

let probe = null;
// Whether the element plays HLS natively and has a decoder for the codec.
export function nativeHLS(codec) {
  probe = probe || document.createElement('video');
  if (!probe.canPlayType('application/vnd.apple.mpegurl')) return false;
  // A browser that lists HLS may still lack the decoder (Chromium without
  // HEVC): the playlist alone would fail for ever.
  const type = codec === 'h265' ? 'video/mp4; codecs="hvc1.1.6.L93.B0"' : 'video/mp4; codecs="avc1.42E01E"';
  return probe.canPlayType(type) !== '';
}

// The path for a stream of this codec ("h264", "h265"; '' when not known yet).
export function livePath(codec) {
  const forced = forcedLivePath();
  if (forced) return forced;
  if (mseDecodes(codec)) return 'mse';
  if (nativeHLS(codec)) return 'hls';
  if (codec === 'h265' && mediaSourceClass()) return 'transcode';
  return 'none';
}

// The text shown when a stream of this codec cannot be played at all.
export function cannotDecode(codec) {
  return codec === 'h265' ? 'browser cannot decode HEVC' : 'browser cannot decode H.264';
}

const live = (cam) => (cam.Streams || []).filter((s) => s.Live);

// The camera's best live stream: "main" when live, else the live stream
// with the largest picture; null when none is live.
export function bestLiveStream(cam) {
  const streams = live(cam);
  const main = streams.find((s) => s.ID === 'main');
  if (main) return main;
  let best = null;
  for (const s of streams) if (!best || s.Width * s.Height > best.Width * best.Height) best = s;
  return best;
}

// The stream a grid tile plays: "sub" when live, else "main" when live.
export function gridStream(cam) {
  const streams = live(cam);
  return streams.find((s) => s.ID === 'sub') || streams.find((s) => s.ID === 'main') || null;
}
