// Camera events beside the timeline. Edges (GET /api/events) become ranges
// per event type, in time order: an active edge opens a range unless one is
// open (repeats are heartbeats), an inactive edge closes the open one
// (ignored when none is), ranges of no length are dropped and a range still
// open at the window end is closed there.
import { apiGet } from './lib/api.js';

const enc = encodeURIComponent;

// {type: [[from, to], ...]}
export function coalesceEdges(events, windowEnd) {
  const open = new Map();
  const out = {};
  const push = (type, a, b) => {
    if (b > a) (out[type] = out[type] || []).push([a, b]);
  };
  const sorted = [...events].sort((a, b) => a.time_ms - b.time_ms || a.id - b.id);
  for (const e of sorted) {
    const type = e.event_type;
    if (e.active) {
      if (!open.has(type)) open.set(type, e.time_ms);
    } else if (open.has(type)) {
      push(type, open.get(type), e.time_ms);
      open.delete(type);
    }
  }
  for (const [type, a] of open) push(type, a, windowEnd);
  return out;
}

// The events of a window, with its ranges. Failures reject (the view keeps
// the last good ranges).
export async function loadEvents(cam, from, to, type = 'motion') {
  const q = `from=${Math.floor(from)}&to=${Math.ceil(to)}${type ? '&type=' + enc(type) : ''}`;
  const rows = await apiGet(`/api/events/${enc(cam)}?${q}`);
  return coalesceEdges(rows || [], Math.min(Math.ceil(to), Date.now()));
}
