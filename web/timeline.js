// The playback view's vertical timeline: newest at the top, the cursor fixed
// at 18 % of the height; the time under it is what plays. The wheel pans
// (down is older) and reports every new cursor time as a scrub at once; a
// press that moves at most 4 px is a click (the clicked time is panned under
// the cursor), more is a drag (down is older). Either settles into a seek
// once the input has rested 300 ms (520 ms on coarse scales). The wheel's
// likely landing is reported early so its footage can be fetched.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './lib/html.js';
import { CURSOR_FRAC, clockText, isClick, settleDelay, tickLabel, ticks, timeAt, yOf } from './lib/timelineScale.js';
import { WheelPredictor } from './lib/wheelPredict.js';

const LINE_PX = 16;

function bars(ranges, cursor, msPerPx, h, x, w, cls, extra = {}) {
  const out = [];
  for (const [a, b] of ranges) {
    const y1 = Math.max(-2, yOf(b, cursor, msPerPx, h));
    const y2 = Math.min(h + 2, yOf(a, cursor, msPerPx, h));
    if (y2 < 0 || y1 > h) continue;
    out.push(html`<rect class=${cls} x=${x} y=${y1} width=${w} height=${Math.max(1, y2 - y1)} ...${extra} />`);
  }
  return out;
}

export function Timeline(props) {
  const { cursor, span, now, ranges = [], buffer = [], fetching = null, thumbs = [], events = {} } = props;
  const box = useRef(null);
  const [size, setSize] = useState({ w: 120, h: 600 });
  const [hover, setHover] = useState(null);
  const live = useRef({});
  live.current = props;
  // last: the time of the last scrub, which a settle seeks; pending: a
  // settle is due (the gesture is still on).
  const state = useRef({ press: null, settle: 0, pending: false, predictor: new WheelPredictor(), last: cursor });

  useEffect(() => {
    const el = box.current;
    const measure = () => setSize({ w: el.clientWidth || 120, h: el.clientHeight || 600 });
    measure();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    if (ro) ro.observe(el);
    else window.addEventListener('resize', measure);
    return () => (ro ? ro.disconnect() : window.removeEventListener('resize', measure));
  }, []);

  const msPerPx = span / Math.max(1, size.h);
  const st = state.current;

  const scrub = (t) => {
    // Nothing lies past now: a wheel that runs on does not pile up there.
    if (live.current.now) t = Math.min(t, live.current.now);
    st.last = t;
    live.current.onScrub && live.current.onScrub(t);
  };
  const settleLater = () => {
    clearTimeout(st.settle);
    st.pending = true;
    st.settle = setTimeout(() => {
      st.pending = false;
      st.predictor.reset();
      live.current.onSettle && live.current.onSettle(st.last);
    }, settleDelay(live.current.span / Math.max(1, box.current ? box.current.clientHeight : size.h)));
  };

  useEffect(() => {
    const el = box.current;
    const onWheel = (e) => {
      e.preventDefault();
      const h = Math.max(1, el.clientHeight);
      const mpp = live.current.span / h;
      const dy = e.deltaMode === 1 ? e.deltaY * LINE_PX : e.deltaMode === 2 ? e.deltaY * h : e.deltaY;
      if (!dy) return;
      const base = st.pending || st.press ? st.last : live.current.cursor;
      scrub(base - dy * mpp);
      st.predictor.push(dy);
      const ahead = st.predictor.predict(h);
      if (ahead && live.current.onPredict) live.current.onPredict(st.last - ahead * mpp);
      settleLater();
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => {
      el.removeEventListener('wheel', onWheel);
      clearTimeout(st.settle);
    };
  }, []);

  const local = (e) => {
    const r = box.current.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const onDown = (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    const p = local(e);
    st.press = { x: p.x, y: p.y, cursor: st.pending ? st.last : live.current.cursor, drag: false };
    box.current.setPointerCapture?.(e.pointerId);
    clearTimeout(st.settle);
    st.pending = false;
    live.current.onInteract && live.current.onInteract();
  };
  const onMove = (e) => {
    const p = local(e);
    const t = timeAt(p.y, live.current.cursor, msPerPx, size.h);
    setHover({ y: p.y, t });
    live.current.onHover && live.current.onHover(t);
    const pr = st.press;
    if (!pr) return;
    live.current.onInteract && live.current.onInteract();
    if (!pr.drag && !isClick(p.x - pr.x, p.y - pr.y)) pr.drag = true;
    if (pr.drag) scrub(pr.cursor - (p.y - pr.y) * msPerPx);
  };
  const onUp = () => {
    const pr = st.press;
    st.press = null;
    if (!pr) return;
    if (!pr.drag) scrub(timeAt(pr.y, pr.cursor, msPerPx, size.h));
    settleLater();
  };
  const onLeave = () => {
    setHover(null);
    live.current.onHover && live.current.onHover(null);
  };

  const { h, w } = size;
  const from = timeAt(h, cursor, msPerPx, h);
  const to = timeAt(0, cursor, msPerPx, h);
  const { level, ticks: tk } = ticks(from, to, msPerPx);
  const cy = h * CURSOR_FRAC;
  const futureY = Math.max(0, Math.min(h, yOf(now, cursor, msPerPx, h)));
  const evBars = Object.values(events).flatMap((r) => bars(r, cursor, msPerPx, h, 34, 5, 'ev'));
  return html`<div class="timeline" ref=${box} data-from=${Math.round(from)} data-to=${Math.round(to)}
      data-cursor=${Math.round(cursor)} data-level=${level.name}
      onPointerDown=${onDown} onPointerMove=${onMove} onPointerUp=${onUp} onPointerCancel=${onUp} onPointerLeave=${onLeave}>
    <svg width=${w} height=${h} aria-hidden="true">
      ${futureY > 0 ? html`<rect class="future" x="0" y="0" width=${w} height=${futureY} />` : null}
      ${bars(buffer, cursor, msPerPx, h, 0, 6, 'buf')}
      ${fetching ? bars([[fetching.from, fetching.to]], cursor, msPerPx, h, 0, 6, 'buf fetching') : null}
      ${bars(thumbs, cursor, msPerPx, h, 8, 8, 'thumbs')}
      ${bars(ranges, cursor, msPerPx, h, 18, 12, 'rec')}
      ${evBars}
      ${tk.map(({ t, kind }) => {
        const y = yOf(t, cursor, msPerPx, h);
        const len = kind === 'minor' ? 5 : 10;
        return html`<g key=${t}><line class=${'tick ' + kind} x1=${w - len} x2=${w} y1=${y} y2=${y} />
          ${kind === 'label' ? html`<text class="tl" x=${w - 13} y=${y + 4}>${tickLabel(t, level)}</text>` : null}</g>`;
      })}
      ${hover ? html`<line class="hover" x1="0" x2=${w} y1=${hover.y} y2=${hover.y} />` : null}
      <line class="cursor" x1="0" x2=${w} y1=${cy} y2=${cy} />
    </svg>
    ${hover ? html`<div class="tip num" style=${`top:${hover.y}px`}>${clockText(hover.t).time}</div>` : null}
    <div class="zoombtns">
      <button class="btn small" title="Zoom in (+)" aria-label="Zoom in" onClick=${() => props.onZoom && props.onZoom(-1)}>+</button>
      <button class="btn small" title="Zoom out (-)" aria-label="Zoom out" onClick=${() => props.onZoom && props.onZoom(1)}>−</button>
    </div>
  </div>`;
}
