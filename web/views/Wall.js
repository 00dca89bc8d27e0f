// The snapshot wall, the default view: one picture per camera in the
// configured order. Tiles on screen (or within 160 px of it) get fresh
// pictures pushed over one event stream; the others fall back to the
// latest picture, refreshed every 30 s. Resting the pointer on a tile
// opens a live preview, which also pre-warms the stream for playback.
import { useEffect, useRef, useState } from 'preact/hooks';
import { apiGet, errorText } from '../lib/api.js';
import { bestLiveStream } from '../lib/capabilities.js';
import { html } from '../lib/html.js';
import { HOVER_MS, release, warmUp } from '../lib/livePrewarm.js';
import { setStatus } from '../lib/status.js';
import {
  LiveLayer, Snapshot, hhmm, onTileKey, openPlayback, snapshotURL, stateDot, stateNote,
  useSnapshotTick, useViewKeys,
} from './CameraTile.js';

export const EMPTY_TEXT =
  'No cameras configured — add one under cameras in the configuration file (Settings → Configuration)';

export const camCount = (n) => `${n} ${n === 1 ? 'cam' : 'cams'}`;

// The camera list, reloaded whenever `tick` changes; failures keep the last
// good list and show in the status pill.
export function useCameras(tick) {
  const [cams, setCams] = useState(null);
  const [nonce, setNonce] = useState(0);
  useEffect(() => {
    let gone = false;
    apiGet('/api/cameras').then((list) => {
      if (gone) return;
      setCams(list);
      setStatus(camCount(list.length), 'ok');
    }, (err) => {
      if (!gone) setStatus(`API error: ${errorText(err)}`, 'bad');
    });
    return () => {
      gone = true;
    };
  }, [tick, nonce]);
  return [cams, () => setNonce((n) => n + 1)];
}

function offlineNote(cam) {
  const since = Math.max(0, ...(cam.Streams || []).map((s) => s.LastErrorMS || 0));
  return since > 0 ? `offline since ${hhmm(since)}` : 'offline';
}

function WallTile({ cam, src }) {
  const [preview, setPreview] = useState(null);
  const timer = useRef(0);
  const shown = useRef(null);
  shown.current = preview;
  const stream = bestLiveStream(cam);
  const name = cam.Name || cam.ID;

  const enter = () => {
    if (!stream) return;
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setPreview(warmUp(cam.ID, stream.ID, stream.Codec, 100)), HOVER_MS);
  };
  const leave = () => {
    clearTimeout(timer.current);
    if (shown.current) {
      release(shown.current);
      setPreview(null);
    }
  };
  useEffect(() => () => {
    clearTimeout(timer.current);
    if (shown.current) release(shown.current);
  }, []);

  const caption = (st) => html`<div class="cap"><span class=${stateDot(st)}></span><span class="name">${name}</span>${stateNote(st)}</div>`;
  return html`<div class=${'tile' + (stream ? '' : ' dim')} tabindex="0" role="button" aria-label=${name}
      data-cam=${cam.ID} title=${name}
      onPointerEnter=${enter} onPointerLeave=${leave} onClick=${() => openPlayback(cam.ID)}>
    <${Snapshot} src=${src} />
    ${preview
      ? html`<${LiveLayer} pipe=${preview} caption=${caption} />`
      : html`<div class="cap"><span class=${stream ? 'dot live' : 'dot bad'}></span><span class="name">${name}</span>
          ${stream ? null : html`<span class="note">${offlineNote(cam)}</span>`}</div>`}
  </div>`;
}

// A pushed picture while the event stream keeps it fresh, else the latest
// picture under the 30 s cache breaker.
function pictureOf(p, cam, tick) {
  return p && Date.now() - p.at < 30000 ? p.url : snapshotURL(cam, tick);
}

export function Wall() {
  useViewKeys();
  const tick = useSnapshotTick();
  const [cams] = useCameras(tick);
  const [pushed, setPushed] = useState({});
  const [visible, setVisible] = useState('');
  const grid = useRef(null);
  const ids = cams ? cams.map((c) => c.ID).join('\n') : '';

  // Which tiles are on screen or within 160 px of it.
  useEffect(() => {
    const el = grid.current;
    if (!el || !ids) return undefined;
    const seen = new Set();
    const update = () => setVisible([...seen].sort().join(','));
    const tiles = el.querySelectorAll('.tile');
    if (!('IntersectionObserver' in window)) {
      tiles.forEach((t) => seen.add(t.dataset.cam));
      update();
      return undefined;
    }
    const io = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (e.isIntersecting) seen.add(e.target.dataset.cam);
        else seen.delete(e.target.dataset.cam);
      }
      update();
    }, { rootMargin: '160px' });
    tiles.forEach((t) => io.observe(t));
    return () => io.disconnect();
  }, [ids]);

  // One event stream for the visible tiles. The browser reconnects it after
  // a network error; an error answer (a proxy's 502 while the daemon
  // restarts) closes it for good, so it is opened again after a pause.
  useEffect(() => {
    if (!visible) return undefined;
    const list = visible.split(',').map(encodeURIComponent).join(',');
    let es = null;
    let retry = 0;
    let gone = false;
    const open = () => {
      es = new EventSource(`/api/snapshot/stream?cams=${list}&interval_ms=5000`);
      es.addEventListener('snapshot', (ev) => {
        try {
          const d = JSON.parse(ev.data);
          // Our own paths only (not "//host/…").
          if (typeof d.cam === 'string' && typeof d.url === 'string' && d.url.startsWith('/') &&
              !d.url.startsWith('//')) {
            setPushed((p) => ({ ...p, [d.cam]: { url: d.url, at: Date.now() } }));
          }
        } catch {
          // a damaged event changes nothing
        }
      });
      es.onerror = () => {
        if (!gone && es.readyState === EventSource.CLOSED) retry = setTimeout(open, 5000);
      };
    };
    open();
    return () => {
      gone = true;
      clearTimeout(retry);
      es.close();
    };
  }, [visible]);

  if (!cams) return html`<div class="loading">loading…</div>`;
  if (!cams.length) return html`<div class="empty">${EMPTY_TEXT}</div>`;
  return html`<div class="tiles wall" ref=${grid} onKeyDown=${onTileKey}>
    ${cams.map((c) => html`<${WallTile} key=${c.ID} cam=${c} src=${pictureOf(pushed[c.ID], c.ID, tick)} />`)}
  </div>`;
}
