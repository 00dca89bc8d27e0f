// Digital zoom and pan of a video: the wheel zooms toward the pointer up to
// 8×, a drag pans, a double click resets. The state is a scale and an offset
// in pixels of the container; zoomAt and clampPan are pure.
export const MAX_SCALE = 8;

export function clampPan(z, w, h) {
  const minX = w - w * z.scale;
  const minY = h - h * z.scale;
  return { scale: z.scale, x: Math.min(0, Math.max(minX, z.x)), y: Math.min(0, Math.max(minY, z.y)) };
}

// Scales by factor keeping the content point under (px, py) where it is.
export function zoomAt(z, factor, px, py, w, h) {
  const scale = Math.max(1, Math.min(MAX_SCALE, z.scale * factor));
  const k = scale / z.scale;
  return clampPan({ scale, x: px - (px - z.x) * k, y: py - (py - z.y) * k }, w, h);
}

export class DigitalZoom {
  // container: the element receiving the gestures; target: the one moved.
  constructor(container, target, onChange = () => {}) {
    this.c = container;
    this.t = target;
    this.onChange = onChange;
    this.z = { scale: 1, x: 0, y: 0 };
    this.drag = null;
    this.handlers = {
      wheel: (e) => this.onWheel(e),
      pointerdown: (e) => this.onDown(e),
      pointermove: (e) => this.onMove(e),
      pointerup: () => { this.drag = null; },
      pointercancel: () => { this.drag = null; },
      dblclick: () => this.reset(),
    };
    for (const [k, fn] of Object.entries(this.handlers)) this.c.addEventListener(k, fn, k === 'wheel' ? { passive: false } : undefined);
    this.apply();
  }

  apply() {
    this.t.style.transformOrigin = '0 0';
    this.t.style.transform = this.z.scale === 1 ? '' : `translate(${this.z.x}px, ${this.z.y}px) scale(${this.z.scale})`;
    this.onChange(this.z);
  }

  onWheel(e) {
    e.preventDefault();
    const r = this.c.getBoundingClientRect();
    this.z = zoomAt(this.z, Math.exp(-e.deltaY * 0.002), e.clientX - r.left, e.clientY - r.top, r.width, r.height);
    this.apply();
  }

  onDown(e) {
    if (this.z.scale === 1 || e.button !== 0) return;
    this.drag = { x: e.clientX, y: e.clientY, z: this.z };
    this.c.setPointerCapture?.(e.pointerId);
  }

  onMove(e) {
    if (!this.drag) return;
    const r = this.c.getBoundingClientRect();
    const { z } = this.drag;
    this.z = clampPan({ scale: z.scale, x: z.x + e.clientX - this.drag.x, y: z.y + e.clientY - this.drag.y }, r.width, r.height);
    this.apply();
  }

  reset() {
    this.z = { scale: 1, x: 0, y: 0 };
    this.apply();
  }

  destroy() {
    for (const [k, fn] of Object.entries(this.handlers)) this.c.removeEventListener(k, fn);
    this.t.style.transform = '';
  }
}
