// Scrub positions of a gesture, applied to the scrub picture at a steady
// pace: one every 100 ms. A backlog longer than 2 s (more than 20 waiting)
// keeps only its newer half, so the picture never trails far behind the
// hand.
export const APPLY_MS = 100;
export const MAX_BACKLOG_MS = 2000;

export class ScrubQueue {
  constructor(apply, { intervalMs = APPLY_MS, maxBacklogMs = MAX_BACKLOG_MS, timers = globalThis } = {}) {
    this.apply = apply;
    this.intervalMs = intervalMs;
    this.maxBacklogMs = maxBacklogMs;
    this.timers = timers;
    this.q = [];
    this.timer = 0;
    this.last = null; // the position applied last
  }

  push(t) {
    this.q.push(t);
    if (this.q.length * this.intervalMs > this.maxBacklogMs) this.q = this.q.slice(this.q.length >> 1);
    if (!this.timer) {
      this.tick();
      if (!this.timer) this.timer = this.timers.setInterval(() => this.tick(), this.intervalMs);
    }
  }

  tick() {
    if (!this.q.length) {
      this.stop();
      return;
    }
    this.last = this.q.shift();
    this.apply(this.last);
  }

  // Stops the pace and hands over what is still waiting.
  take() {
    const rest = this.q;
    this.q = [];
    this.stop();
    return rest;
  }

  stop() {
    if (this.timer) this.timers.clearInterval(this.timer);
    this.timer = 0;
  }
}
