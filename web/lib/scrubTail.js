// The end of a scrub gesture: what was still queued is replayed quickly
// (one position every 32 ms), then the picture is walked to the landing time
// in steps of about 1 s (at most 36 steps), so the eye follows where the
// footage went instead of seeing a jump.
export const TAIL_MS = 32;
export const BRIDGE_STEP_MS = 1000;
export const MAX_BRIDGE_STEPS = 36;

// Times from `from` (exclusive) to `to` (inclusive).
export function bridgeSteps(from, to, step = BRIDGE_STEP_MS, maxSteps = MAX_BRIDGE_STEPS) {
  if (from === null || from === undefined || from === to) return [to];
  const n = Math.max(1, Math.min(maxSteps, Math.ceil(Math.abs(to - from) / step)));
  const out = [];
  for (let i = 1; i <= n; i++) out.push(i === n ? to : from + ((to - from) * i) / n);
  return out;
}

// Runs queued positions then the bridge, one every 32 ms; done() after the
// last. cancel() stops it (a newer gesture).
export function runTail({ queued, from, to, apply, done, timers = globalThis }) {
  const last = queued.length ? queued[queued.length - 1] : from;
  const steps = [...queued, ...bridgeSteps(last, to)];
  let i = 0;
  let timer = 0;
  let cancelled = false;
  const next = () => {
    if (cancelled) return;
    if (i >= steps.length) {
      done();
      return;
    }
    apply(steps[i++]);
    timer = timers.setTimeout(next, TAIL_MS);
  };
  next();
  return { cancel: () => { cancelled = true; timers.clearTimeout(timer); }, steps };
}
