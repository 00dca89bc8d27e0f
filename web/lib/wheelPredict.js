// Where a wheel gesture will come to rest, so the view can fetch the
// footage near the landing before the wheel stops. From the last six samples
// of one direction within 260 ms: a geometric tail when they slow down,
// 2.5 × the last delta when they speed up; between 24 px and
// min(0.9 × height, 520) px.
const WINDOW_MS = 260;
const SAMPLES = 6;

export class WheelPredictor {
  constructor(now = () => performance.now()) {
    this.now = now;
    this.samples = [];
  }

  push(deltaPx) {
    if (!deltaPx) return;
    this.samples.push({ t: this.now(), d: deltaPx });
    if (this.samples.length > 32) this.samples.splice(0, this.samples.length - 32);
  }

  reset() {
    this.samples = [];
  }

  // Signed pixels still to come; 0 without samples.
  predict(height) {
    const s = this.samples;
    if (!s.length) return 0;
    const last = s[s.length - 1];
    const sign = Math.sign(last.d);
    const run = [];
    for (let i = s.length - 1; i >= 0 && run.length < SAMPLES; i--) {
      if (Math.sign(s[i].d) !== sign || last.t - s[i].t > WINDOW_MS) break;
      run.unshift(Math.abs(s[i].d));
    }
    let tail;
    const d = run[run.length - 1];
    const prev = run.length > 1 ? run[run.length - 2] : d;
    if (d < prev) {
      // Slowing down: the deltas shrink by about r each time.
      let r = 0;
      for (let i = 1; i < run.length; i++) r += run[i] / run[i - 1];
      r = Math.min(0.95, r / (run.length - 1));
      tail = (d * r) / (1 - r);
    } else {
      tail = 2.5 * d;
    }
    const cap = Math.min(0.9 * height, 520);
    return sign * Math.max(24, Math.min(cap, tail));
  }
}
