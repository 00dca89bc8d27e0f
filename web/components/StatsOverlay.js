// Statistics of a live pipeline over its video: path, state, bytes and bit
// rate, stalls, buffer ahead, picture size, decoded and dropped frames.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../lib/html.js';

function ahead(v) {
  for (let i = 0; i < v.buffered.length; i++) {
    if (v.buffered.start(i) <= v.currentTime && v.currentTime <= v.buffered.end(i)) return v.buffered.end(i) - v.currentTime;
  }
  return 0;
}

const mb = (n) => (n / 1e6).toFixed(2) + ' MB';
const clock = (ms) => (ms ? new Date(ms).toLocaleTimeString([], { hour12: false }) : '—');

export function StatsOverlay({ pipe }) {
  const [rows, setRows] = useState([]);
  const last = useRef(null);
  useEffect(() => {
    if (!pipe) return undefined;
    const tick = () => {
      const s = pipe.stats();
      const v = pipe.video;
      const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : { totalVideoFrames: 0, droppedVideoFrames: 0 };
      const now = performance.now();
      const prev = last.current;
      const kbps = prev ? Math.round(((s.bytes - prev.bytes) * 8) / (now - prev.at)) : 0;
      last.current = { bytes: s.bytes, at: now };
      setRows([
        ['path', s.path],
        ['state', s.status],
        ['received', s.path === 'hls' ? '—' : `${mb(s.bytes)} · ${kbps} kbit/s`],
        ['stalls', `${s.stalls} (last ${clock(s.lastStallMs)})`],
        ['buffer', ahead(v).toFixed(2) + ' s'],
        ['picture', v.videoWidth ? `${v.videoWidth}×${v.videoHeight}` : '—'],
        ['frames', `${q.totalVideoFrames} decoded · ${q.droppedVideoFrames} dropped`],
      ]);
    };
    tick();
    const t = setInterval(tick, 1000);
    return () => clearInterval(t);
  }, [pipe]);
  return html`<div class="overlay"><table>${rows.map(([k, v]) => html`<tr key=${k}><td>${k}</td><td>${v}</td></tr>`)}</table></div>`;
}
