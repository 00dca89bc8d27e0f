// Camera tiles of the wall and the grid, and what they share: the snapshot
// picture, the live layer that shows a pipeline and its state, keyboard
// movement between tiles.
import { useEffect, useRef, useState } from 'preact/hooks';
import { gridStream } from '../lib/capabilities.js';
import { html } from '../lib/html.js';
import { LiveVideo } from '../lib/liveVideo.js';
import { navigate } from '../lib/router.js';

const enc = encodeURIComponent;
const REFRESH_MS = 30000;

export const snapshotURL = (cam, tick) => `/api/snapshot/${enc(cam)}/latest.jpg?t=${tick}`;

// A number that changes every 30 s: the cache breaker of fallback pictures.
export function useSnapshotTick() {
  const [tick, setTick] = useState(() => Math.floor(Date.now() / REFRESH_MS));
  useEffect(() => {
    const t = setInterval(() => setTick(Math.floor(Date.now() / REFRESH_MS)), REFRESH_MS);
    return () => clearInterval(t);
  }, []);
  return tick;
}

export function openPlayback(cam) {
  navigate(`/playback?cam=${enc(cam)}`);
}

// The camera's picture; a quiet placeholder instead of a broken image.
export function Snapshot({ src, missing = 'no picture yet' }) {
  const [failed, setFailed] = useState('');
  if (failed === src) return html`<div class="ph">${missing}</div>`;
  return html`<img src=${src} alt="" draggable="false" decoding="async" onError=${() => setFailed(src)} />`;
}

const two = (n) => String(n).padStart(2, '0');
export const hhmm = (ms) => {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
};

// A pipeline's state, re-rendered every second while a retry counts down.
function usePipeState(pipe) {
  const [state, setState] = useState(pipe ? pipe.state : null);
  const [, setNow] = useState(0);
  useEffect(() => (pipe ? pipe.subscribe(setState) : setState(null)), [pipe]);
  const counting = state && state.status === 'reconnecting';
  useEffect(() => {
    if (!counting) return undefined;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [counting]);
  return state;
}

// Mounts a pipeline's video and shows its state: a pulsing bar while
// connecting, the retry countdown while reconnecting, errors in red. Until
// the stream is live the video (a stale last frame) gives way to the
// picture under it.
// caption(state) renders the tile's caption for that state. mount false:
// the caller places the video itself (one owner only: two effects moving
// the same element end wherever the later one ran).
export function LiveLayer({ pipe, caption, mount = true }) {
  const slot = useRef(null);
  const state = usePipeState(pipe);
  useEffect(() => {
    if (mount && pipe && slot.current) slot.current.appendChild(pipe.video);
  }, [pipe, mount]);
  if (!state) return null;
  const waiting = state.status !== 'live';
  return html`
    ${mount ? html`<div class=${'vslot' + (waiting ? ' waiting' : '')} ref=${slot}></div>` : null}
    ${waiting && !state.error ? html`<div class="bar"></div>` : null}
    ${state.error ? html`<div class="center bad">${state.error}</div>` : null}
    ${caption(state)}`;
}

// The caption's right-hand note for a pipeline state.
export function stateNote(state) {
  if (state.status === 'live' || state.status === 'failed') return null;
  if (state.status === 'reconnecting') {
    const left = Math.ceil((state.retryAt - Date.now()) / 1000);
    return html`<span class="note warn cd">${left > 0 ? `retry in ${left} s` : 'reconnecting…'}</span>`;
  }
  return html`<span class="note">connecting…</span>`;
}

export function stateDot(state) {
  if (state.error) return 'dot bad';
  return state.status === 'live' ? 'dot live' : state.status === 'reconnecting' ? 'dot warn' : 'dot';
}

// Arrow keys move the focus between the tiles of one container (up and
// down by a row), Enter opens the focused camera.
export function onTileKey(e) {
  const tile = e.target.closest && e.target.closest('.tile');
  if (!tile || e.altKey || e.ctrlKey || e.metaKey) return;
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    openPlayback(tile.dataset.cam);
    return;
  }
  const tiles = [...tile.parentElement.children].filter((t) => t.classList.contains('tile'));
  const top = tiles[0].offsetTop;
  const cols = tiles.filter((t) => t.offsetTop === top).length || 1;
  const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: cols, ArrowUp: -cols }[e.key];
  if (!step) return;
  e.preventDefault();
  const next = tiles[tiles.indexOf(tile) + step];
  if (next) next.focus();
}

// "g" and "w" switch between the grid and the wall (not while typing).
export function useViewKeys() {
  useEffect(() => {
    const on = (e) => {
      if (e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.target.closest && e.target.closest('input, textarea, select, [contenteditable]')) return;
      if (e.key === 'g') navigate('/grid');
      else if (e.key === 'w') navigate('/wall');
    };
    window.addEventListener('keydown', on);
    return () => window.removeEventListener('keydown', on);
  }, []);
}

// One tile of the live grid. It plays the camera's "sub" stream when live,
// else "main"; the pipeline exists only while `active`. A stream the tile
// already plays is kept while a reloaded camera list says it is down: the
// pipeline reconnects by itself, and dropping it would leave the tile
// without a picture until a later list finds the camera live again.
export function CameraTile({ cam, active, dragging, tick, handlers }) {
  const kept = useRef(null);
  let stream = gridStream(cam);
  if (!stream && kept.current && (cam.Streams || []).some((s) => s.ID === kept.current.ID)) stream = kept.current;
  kept.current = stream;
  const [pipe, setPipe] = useState(null);
  const streamID = stream ? stream.ID : '';
  const codec = stream ? stream.Codec : '';
  useEffect(() => {
    if (!active || !streamID) return undefined;
    const p = new LiveVideo({ cam: cam.ID, stream: streamID, codec });
    setPipe(p);
    return () => {
      p.destroy();
      setPipe(null);
    };
  }, [active, cam.ID, streamID, codec]);
  const name = cam.Name || cam.ID;
  const cls = 'tile' + (dragging ? ' dragging' : '') + (stream ? '' : ' dim');
  const caption = (st) => html`<div class="cap"><span class=${stateDot(st)}></span><span class="name">${name}</span>${stateNote(st)}</div>`;
  return html`<div class=${cls} tabindex="0" role="button" aria-label=${name} data-cam=${cam.ID}
      data-stream=${streamID} title=${name} ...${handlers}>
    <${Snapshot} src=${snapshotURL(cam.ID, tick)} missing="" />
    ${!stream ? html`<div class="center">no live stream</div>
      <div class="cap"><span class="dot bad"></span><span class="name">${name}</span></div>` : null}
    ${stream && pipe ? html`<${LiveLayer} pipe=${pipe} caption=${caption} />` : null}
    ${stream && !pipe ? html`<div class="cap"><span class="dot"></span><span class="name">${name}</span></div>` : null}
  </div>`;
}
