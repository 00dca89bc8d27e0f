// Timeline thumbnails: the sprite sheets of a stream (GET /api/thumbnails),
// merged by id and kept sorted by start, fetched once per window (a
// coverage set remembers what was asked; a load overlapping one in flight
// waits for it), and the cell of a sheet that shows a wall time.
import { apiGet } from './lib/api.js';
import { CoverageSet } from './lib/coverage.js';

const enc = encodeURIComponent;
const MAX_ROWS = 20000;

// The sheet holding t: the last one starting at or before it, if t lies
// before its end; null otherwise.
export function sheetAt(rows, t) {
  let lo = 0;
  let hi = rows.length - 1;
  let at = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].start_ms <= t) {
      at = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (at < 0) return null;
  // Sheets may overlap (a recent frame inside a sheet's span): prefer the
  // closest start that still holds t.
  for (let i = at; i >= 0 && i > at - 4; i--) if (t < rows[i].end_ms) return rows[i];
  return null;
}

export function cellIndex(sheet, t) {
  const n = Math.max(1, sheet.cells);
  const per = Math.max(1, sheet.ms_per_cell);
  return Math.max(0, Math.min(n - 1, Math.floor((t - sheet.start_ms) / per)));
}

// The CSS of the preview layer for a sheet at t.
export function cellStyle(sheet, t) {
  const i = cellIndex(sheet, t);
  const w = Math.max(1, sheet.cells_w);
  const h = Math.max(1, sheet.cells_h);
  const col = i % w;
  const row = Math.floor(i / w);
  const x = w > 1 ? (col / (w - 1)) * 100 : 0;
  const y = h > 1 ? (row / (h - 1)) * 100 : 0;
  return {
    backgroundImage: `url("/rec/thumb/${sheet.id}.jpg")`,
    backgroundSize: `${w * 100}% ${h * 100}%`,
    backgroundPosition: `${x}% ${y}%`,
  };
}

export function mergeRows(rows, more) {
  const byId = new Map(rows.map((r) => [r.id, r]));
  for (const r of more) byId.set(r.id, r);
  return [...byId.values()].sort((a, b) => a.start_ms - b.start_ms || a.id - b.id);
}

export class ThumbStore {
  constructor(cam, stream, get = apiGet) {
    this.cam = cam;
    this.stream = stream;
    this.get = get;
    this.rows = [];
    this.covered = new CoverageSet();
    this.inFlight = []; // {from, to, promise}
    this.listeners = new Set();
  }

  onChange(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  async load(from, to) {
    from = Math.floor(from);
    to = Math.ceil(to);
    for (;;) {
      if (this.covered.covers(from, to)) return;
      const busy = this.inFlight.find((x) => x.from <= to && x.to >= from);
      if (!busy) break;
      await busy.promise.catch(() => {});
    }
    // Recent frames change: the last minutes are never taken as covered.
    const settled = Date.now() - 120000;
    const job = { from, to };
    job.promise = this.get(`/api/thumbnails/${enc(this.cam)}/${enc(this.stream)}?from=${from}&to=${to}`).then((rows) => {
      this.rows = mergeRows(this.rows, rows || []);
      if (this.rows.length > MAX_ROWS) {
        this.rows = this.rows.slice(this.rows.length - MAX_ROWS);
        this.covered.clear();
      }
      if (from < settled) this.covered.add(from, Math.min(to, settled));
      for (const fn of this.listeners) fn();
    });
    this.inFlight.push(job);
    try {
      await job.promise;
    } finally {
      this.inFlight = this.inFlight.filter((x) => x !== job);
    }
  }

  at(t) {
    return sheetAt(this.rows, t);
  }

  // Sheets overlapping [from, to] (for the coverage strip).
  within(from, to) {
    return this.rows.filter((r) => r.end_ms >= from && r.start_ms <= to);
  }
}
