// Where a click on a wall or grid tile goes. This build shows the camera
// live (taking over the pre-warmed pipeline when there is one); recorded
// playback with its timeline is not part of it yet.
import { useEffect, useState } from 'preact/hooks';
import { StatsOverlay } from '../components/StatsOverlay.js';
import { apiGet, errorText } from '../lib/api.js';
import { bestLiveStream } from '../lib/capabilities.js';
import { isDebug, onDebugChange, setDebug } from '../lib/debug.js';
import { html } from '../lib/html.js';
import { claim } from '../lib/livePrewarm.js';
import { LiveVideo } from '../lib/liveVideo.js';
import { setStatus } from '../lib/status.js';
import { LiveLayer, stateDot, stateNote } from './CameraTile.js';

function useDebugFlag() {
  const [on, setOn] = useState(isDebug());
  useEffect(() => onDebugChange(setOn), []);
  return on;
}

function Live({ cam, stream }) {
  const [pipe, setPipe] = useState(null);
  const [stats, setStats] = useState(false);
  const debug = useDebugFlag();
  useEffect(() => {
    const p = claim(cam.ID, stream.ID) || new LiveVideo({ cam: cam.ID, stream: stream.ID, codec: stream.Codec });
    setPipe(p);
    return () => p.destroy();
  }, [cam.ID, stream.ID, stream.Codec]);
  const name = cam.Name || cam.ID;
  const caption = (st) => html`<div class="cap"><span class=${stateDot(st)}></span><span class="name">${name} · ${stream.ID}</span>${stateNote(st)}</div>`;
  return html`<div>
    <div class="player tile" data-cam=${cam.ID}>
      ${pipe ? html`<${LiveLayer} pipe=${pipe} caption=${caption} />` : null}
      ${stats && pipe ? html`<${StatsOverlay} pipe=${pipe} />` : null}
    </div>
    <div class="controls">
      <button class="btn small" aria-pressed=${stats} onClick=${() => setStats(!stats)}>Statistics</button>
      <button class="btn small" aria-pressed=${debug} onClick=${() => setDebug(!debug)}>Debug ${debug ? 'on' : 'off'}</button>
      <span class="muted">Live. Recorded playback with the timeline is not available in this build yet.</span>
    </div>
  </div>`;
}

export function Playback({ query }) {
  const [cams, setCams] = useState(null);
  useEffect(() => {
    apiGet('/api/cameras').then(setCams, (err) => setStatus(`API error: ${errorText(err)}`, 'bad'));
  }, []);
  if (!cams) return html`<div class="loading">loading…</div>`;
  const cam = cams.find((c) => c.ID === query.cam);
  if (!cam) {
    return html`<div class="page" data-view="playback">
      <h1>Playback</h1>
      ${query.cam ? html`<p class="err">No camera "${query.cam}".</p>` : null}
      <p class="muted">Choose a camera:</p>
      <ul>${cams.map((c) => html`<li key=${c.ID}><a href=${'#/playback?cam=' + encodeURIComponent(c.ID)}>${c.Name || c.ID}</a></li>`)}</ul>
    </div>`;
  }
  const stream = bestLiveStream(cam);
  return html`<div class="playback" data-view="playback">
    ${stream
      ? html`<${Live} cam=${cam} stream=${stream} />`
      : html`<div class="player tile"><div class="center">no live stream</div></div>`}
  </div>`;
}
