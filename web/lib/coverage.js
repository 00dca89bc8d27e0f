// The time windows already fetched, as sorted, merged intervals [from, to].
// Intervals that touch or overlap merge on insert; a real gap stays a gap, so
// a window is covered only when it lies wholly inside one interval.
export class CoverageSet {
  constructor() {
    this.iv = [];
  }

  // Index of the last interval starting at or before t, -1 when none.
  find(t) {
    let lo = 0;
    let hi = this.iv.length - 1;
    let at = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (this.iv[mid][0] <= t) {
        at = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return at;
  }

  add(from, to) {
    if (!(to >= from)) return;
    const out = [];
    let a = from;
    let b = to;
    for (const [s, e] of this.iv) {
      if (e < a || s > b) {
        out.push([s, e]);
      } else {
        a = Math.min(a, s);
        b = Math.max(b, e);
      }
    }
    out.push([a, b]);
    out.sort((x, y) => x[0] - y[0]);
    this.iv = out;
  }

  covers(from, to) {
    const i = this.find(from);
    return i >= 0 && this.iv[i][1] >= to;
  }

  intervals() {
    return this.iv.map((x) => [...x]);
  }

  clear() {
    this.iv = [];
  }
}
