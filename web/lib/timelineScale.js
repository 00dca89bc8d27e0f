// The arithmetic of the vertical timeline: newest time at the top, oldest at
// the bottom, the cursor fixed at 18 % of the height from the top. Pure
// functions, shared by the timeline, the view and the harness page.
export const SEC = 1000;
export const MIN = 60 * SEC;
export const HOUR = 60 * MIN;
export const DAY = 24 * HOUR;
export const CURSOR_FRAC = 0.18;
export const MAX_TICKS = 260;

// Window lengths the zoom steps through.
export const ZOOM_STEPS = [30 * SEC, MIN, 2 * MIN, 5 * MIN, 10 * MIN, 15 * MIN, 30 * MIN, HOUR, 2 * HOUR,
  4 * HOUR, 8 * HOUR, 12 * HOUR, DAY, 3 * DAY, 7 * DAY, 14 * DAY, 30 * DAY];

// Ruler levels, finest first: minor tick, major tick, label spacing.
export const LEVELS = [
  { name: 'second', minor: SEC, major: 10 * SEC, label: MIN },
  { name: 'ten-second', minor: 10 * SEC, major: MIN, label: 5 * MIN },
  { name: 'minute', minor: MIN, major: 5 * MIN, label: 15 * MIN },
  { name: 'five-minute', minor: 5 * MIN, major: 15 * MIN, label: HOUR },
  { name: 'hour', minor: HOUR, major: 6 * HOUR, label: 12 * HOUR },
  { name: 'day', minor: 6 * HOUR, major: DAY, label: DAY },
  { name: 'multi-day', minor: DAY, major: 7 * DAY, label: 7 * DAY },
];

// The first level whose minor ticks are at least 8 px and labels at least
// 64 px apart.
export function rulerLevel(msPerPx) {
  return LEVELS.find((l) => l.minor / msPerPx >= 8 && l.label / msPerPx >= 64) || LEVELS[LEVELS.length - 1];
}

// Ticks between from and to (ms), aligned on local time: {t, kind} with kind
// "label", "major" or "minor"; at most 260 (minor ticks go first).
export function ticks(from, to, msPerPx, tzOffsetMs = -new Date(from).getTimezoneOffset() * MIN) {
  const level = rulerLevel(msPerPx);
  let step = level.minor;
  if ((to - from) / step > MAX_TICKS) step = level.major;
  if ((to - from) / step > MAX_TICKS) step = level.label;
  const out = [];
  const first = Math.ceil((from + tzOffsetMs) / step) * step - tzOffsetMs;
  for (let t = first; t <= to && out.length < MAX_TICKS; t += step) {
    const local = t + tzOffsetMs;
    const kind = local % level.label === 0 ? 'label' : local % level.major === 0 ? 'major' : 'minor';
    out.push({ t, kind });
  }
  return { level, ticks: out };
}

export function median(values) {
  if (!values.length) return 0;
  const v = [...values].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Recording gaps shorter than this are drawn as one range.
export function gapThreshold(msPerPx, medianSegmentMs = 0) {
  return Math.max(1500, Math.min(30 * SEC, 8 * msPerPx), 4 * medianSegmentMs);
}

// Segments ({start_ms, end_ms}, any order) merged into [[from, to], ...]
// wherever the gap between them is at most gap ms.
export function coalesce(segments, gap) {
  const s = segments.filter((x) => x.end_ms >= x.start_ms).sort((a, b) => a.start_ms - b.start_ms);
  const out = [];
  for (const x of s) {
    const last = out[out.length - 1];
    if (last && x.start_ms - last[1] <= gap) {
      last[1] = Math.max(last[1], x.end_ms);
    } else {
      out.push([x.start_ms, x.end_ms]);
    }
  }
  return out;
}

// Merges sorted-or-not ranges [[a, b], ...] closer than gap.
export function mergeRanges(ranges, gap = 0) {
  return coalesce(ranges.map(([a, b]) => ({ start_ms: a, end_ms: b })), gap);
}

// The next window length in a zoom direction (-1 in, +1 out), from the step
// nearest the current length.
export function zoomStep(span, dir) {
  let i = 0;
  for (let k = 0; k < ZOOM_STEPS.length; k++) {
    if (Math.abs(Math.log(ZOOM_STEPS[k] / span)) < Math.abs(Math.log(ZOOM_STEPS[i] / span))) i = k;
  }
  return ZOOM_STEPS[Math.max(0, Math.min(ZOOM_STEPS.length - 1, i + dir))];
}

// The visible window for a cursor time and a window length.
export function windowOf(cursor, span) {
  return { from: cursor - (1 - CURSOR_FRAC) * span, to: cursor + CURSOR_FRAC * span };
}

export const yOf = (t, cursor, msPerPx, height) => height * CURSOR_FRAC - (t - cursor) / msPerPx;
export const timeAt = (y, cursor, msPerPx, height) => cursor + (height * CURSOR_FRAC - y) * msPerPx;

// How long the wheel or a released drag must rest before the view seeks.
export const settleDelay = (msPerPx) => (msPerPx > 1500 ? 520 : 300);

// A press that moves at most 4 px is a click, anything longer a drag.
export const CLICK_SLOP_PX = 4;
export const isClick = (dx, dy) => Math.hypot(dx, dy) <= CLICK_SLOP_PX;

// Thumbnails are worth fetching only on fine scales.
export const thumbsAllowed = (span, msPerPx) => span <= 45 * MIN && msPerPx <= 1500;

const two = (n) => String(n).padStart(2, '0');
// "14:03", or "Mar 5" / "Mar 5 14:00" on the day levels.
export function tickLabel(t, level) {
  const d = new Date(t);
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (level.label < DAY) return hm;
  const md = d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  return d.getHours() || d.getMinutes() ? `${md} ${hm}` : md;
}

// The time under the cursor, in large figures: "14:03:07" and the date.
export function clockText(t) {
  if (t === null || t === undefined || !Number.isFinite(t)) return { time: '--:--:--', date: '' };
  const d = new Date(t);
  return {
    time: `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`,
    date: `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`,
  };
}
