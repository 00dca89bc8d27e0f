// The live grid: up to 16 live tiles a page. Only tiles on screen or within
// one screen height of it hold a pipeline, and newly visible ones start 3
// at a time every 120 ms so a page does not open 16 sockets at once.
// Dragging a tile (6 px or more) reorders the cameras for everybody.
import { useEffect, useRef, useState } from 'preact/hooks';
import { apiPut, errorText } from '../lib/api.js';
import { bestLiveStream, gridStream } from '../lib/capabilities.js';
import { html } from '../lib/html.js';
import { HOVER_MS, release, warmUp } from '../lib/livePrewarm.js';
import { canAdminister, useSession } from '../lib/session.js';
import { showToast } from '../lib/toast.js';
import { CameraTile, onTileKey, openPlayback, useSnapshotTick, useViewKeys } from './CameraTile.js';
import { EMPTY_TEXT, useCameras } from './Wall.js';

const PER_PAGE = 16;
const BATCH = 3;
const BATCH_MS = 120;
const DRAG_PX = 6;
// How soon the camera list is read again while a tile has no live stream.
const RECHECK_MS = 5000;

// The set of tile ids whose pipelines run, for the tiles under `el`.
function useActiveTiles(el, key) {
  const [active, setActive] = useState(() => new Set());
  useEffect(() => {
    if (!el || !key) return undefined;
    const inView = new Set();
    let pending = [];
    let timer = 0;
    const drain = () => {
      timer = 0;
      const batch = pending.splice(0, BATCH);
      if (!batch.length) return;
      setActive((a) => new Set([...a, ...batch]));
      if (pending.length) timer = setTimeout(drain, BATCH_MS);
    };
    if (typeof IntersectionObserver === 'undefined') {
      // No visibility to go by: every tile of the page, in the same batches.
      el.querySelectorAll('.tile').forEach((t) => pending.push(t.dataset.cam));
      drain();
      return () => {
        clearTimeout(timer);
        setActive(new Set());
      };
    }
    const io = new IntersectionObserver((entries) => {
      for (const e of entries) {
        const id = e.target.dataset.cam;
        if (e.isIntersecting && !inView.has(id)) {
          inView.add(id);
          pending.push(id);
        } else if (!e.isIntersecting && inView.has(id)) {
          inView.delete(id);
          pending = pending.filter((x) => x !== id);
          setActive((a) => {
            if (!a.has(id)) return a;
            const n = new Set(a);
            n.delete(id);
            return n;
          });
        }
      }
      if (!timer) drain();
    }, { rootMargin: `${window.innerHeight}px 0px` });
    el.querySelectorAll('.tile').forEach((t) => io.observe(t));
    return () => {
      io.disconnect();
      clearTimeout(timer);
      setActive(new Set());
    };
  }, [el, key]);
  return active;
}

// Hover pre-warm of the camera's best stream for the playback view.
function prewarmHandlers(cam, warm) {
  return {
    onPointerEnter: () => {
      const s = bestLiveStream(cam);
      if (!s) return;
      clearTimeout(warm.timer);
      warm.timer = setTimeout(() => {
        warm.pipe = warmUp(cam.ID, s.ID, s.Codec, 100);
      }, HOVER_MS);
    },
    onPointerLeave: () => {
      clearTimeout(warm.timer);
      if (warm.pipe) release(warm.pipe);
      warm.pipe = null;
    },
  };
}

export function Grid() {
  useViewKeys();
  const session = useSession();
  const mayReorder = canAdminister(session);
  const tick = useSnapshotTick();
  const [cams, reload] = useCameras(tick);
  const [page, setPage] = useState(0);
  const [order, setOrder] = useState(null); // ids of this page while dragging
  const [dragId, setDragId] = useState('');
  const [el, setEl] = useState(null);
  const drag = useRef(null);
  const suppressClick = useRef(false);
  const warm = useRef({ timer: 0, pipe: null }).current;
  useEffect(() => () => {
    clearTimeout(warm.timer);
    if (warm.pipe) release(warm.pipe);
  }, []);

  const all = cams || [];
  const pages = Math.max(1, Math.ceil(all.length / PER_PAGE));
  const p = Math.min(page, pages - 1);
  const pageCams = all.slice(p * PER_PAGE, (p + 1) * PER_PAGE);
  const byId = new Map(all.map((c) => [c.ID, c]));
  const shown = order ? order.map((id) => byId.get(id)).filter(Boolean) : pageCams;
  const key = pageCams.map((c) => c.ID).sort().join('\n');
  const active = useActiveTiles(el, key);
  // A camera of this page without a live stream is looked at again every
  // 5 s (not only at the 30 s refresh), so its tile plays soon after it
  // returns.
  const waiting = pageCams.some((c) => !gridStream(c));
  useEffect(() => {
    if (!waiting) return undefined;
    const t = setTimeout(reload, RECHECK_MS);
    return () => clearTimeout(t);
  }, [waiting, cams]);

  const commit = async (pageOrder) => {
    const ids = all.map((c) => c.ID);
    ids.splice(p * PER_PAGE, pageOrder.length, ...pageOrder);
    try {
      await apiPut('/api/cameras/order', { order: ids });
    } catch (err) {
      showToast(errorText(err), 'error');
      setOrder(null);
    }
    reload();
  };
  // The dragged order stays on screen until the reloaded list arrives.
  useEffect(() => setOrder(null), [cams]);

  const down = (e) => {
    suppressClick.current = false;
    const t = e.button === 0 && e.target.closest('.tile');
    drag.current = t ? { id: t.dataset.cam, x: e.clientX, y: e.clientY, moved: false, pid: e.pointerId, ids: shown.map((c) => c.ID) } : null;
  };
  const move = (e) => {
    const d = drag.current;
    if (!d || e.pointerId !== d.pid) return;
    if (!d.moved) {
      if (Math.hypot(e.clientX - d.x, e.clientY - d.y) < DRAG_PX) return;
      d.moved = true;
      suppressClick.current = true;
      if (!mayReorder) return;
      e.currentTarget.setPointerCapture(e.pointerId);
      setDragId(d.id);
    }
    if (!mayReorder) return;
    const over = document.elementFromPoint(e.clientX, e.clientY);
    const tile = over && over.closest('.tile');
    if (!tile || tile.dataset.cam === d.id) return;
    const from = d.ids.indexOf(d.id);
    const to = d.ids.indexOf(tile.dataset.cam);
    if (from < 0 || to < 0) return;
    d.ids = d.ids.slice();
    d.ids.splice(from, 1);
    d.ids.splice(to, 0, d.id);
    setOrder(d.ids);
  };
  const up = () => {
    const d = drag.current;
    drag.current = null;
    setDragId('');
    if (!d || !d.moved || !mayReorder) return;
    const before = pageCams.map((c) => c.ID).join('\n');
    if (d.ids.join('\n') !== before) commit(d.ids);
    else setOrder(null);
  };
  const cancel = () => {
    drag.current = null;
    setDragId('');
    setOrder(null);
  };
  const click = (e) => {
    const t = e.target.closest('.tile');
    if (!t) return;
    if (suppressClick.current) {
      suppressClick.current = false;
      return;
    }
    openPlayback(t.dataset.cam);
  };

  if (!cams) return html`<div class="loading">loading…</div>`;
  if (!all.length) return html`<div class="empty">${EMPTY_TEXT}</div>`;
  return html`<div class="grid-view">
    <div class="tiles grid" ref=${setEl} onKeyDown=${onTileKey} onClick=${click}
        onPointerDown=${down} onPointerMove=${move} onPointerUp=${up} onPointerCancel=${cancel}>
      ${shown.map((c) => html`<${CameraTile} key=${c.ID} cam=${c} tick=${tick} active=${active.has(c.ID)}
          dragging=${dragId === c.ID} handlers=${prewarmHandlers(c, warm)} />`)}
    </div>
    ${pages > 1 ? html`<div class="pager">
      <button class="btn" disabled=${p === 0} onClick=${() => setPage(p - 1)}>‹ Prev</button>
      <span class="num">page ${p + 1}/${pages}</span>
      <button class="btn" disabled=${p >= pages - 1} onClick=${() => setPage(p + 1)}>Next ›</button>
    </div>` : null}
  </div>`;
}
