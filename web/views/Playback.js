// The playback view: one camera, live and recorded on the same vertical
// timeline. It opens live (taking over the pre-warmed pipeline when there is
// one) unless the link names a time; scrubbing the timeline switches to
// recorded playback, the Live button goes back.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { StatsOverlay } from '../components/StatsOverlay.js';
import { loadEvents } from '../event-track.js';
import { apiGet, errorText } from '../lib/api.js';
import { bestLiveStream, nativeHLS } from '../lib/capabilities.js';
import { mseDecodes } from '../lib/codec.js';
import { isDebug, onDebugChange, setDebug } from '../lib/debug.js';
import { html } from '../lib/html.js';
import { LiveAudio, audioStream, audioSupported } from '../lib/liveAudio.js';
import { claim } from '../lib/livePrewarm.js';
import { LiveVideo } from '../lib/liveVideo.js';
import { LIVE, PLAYBACK, SCRUBBING, initialOwner, nextOwner } from '../lib/playhead.js';
import { setStatus } from '../lib/status.js';
import { DAY, HOUR, MIN, clockText, coalesce, gapThreshold, median, mergeRanges, thumbsAllowed, windowOf, zoomStep } from '../lib/timelineScale.js';
import { showToast } from '../lib/toast.js';
import { VodPlayer } from '../lib/vodPlayer.js';
import { DigitalZoom } from '../lib/zoom.js';
import { DualPlayer, RecordedPipeline } from '../player.js';
import { ThumbStore, cellStyle } from '../thumbnails.js';
import { Timeline } from '../timeline.js';
import { LiveLayer, stateDot, stateNote } from './CameraTile.js';

const enc = encodeURIComponent;
const HQ_KEY = 'ovix.recHQ';
const FOLLOW_PAUSE_MS = 1500;
const SPEEDS = [0.5, 1, 2, 4, 8];

function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function useDebugFlag() {
  const [on, setOn] = useState(isDebug());
  useEffect(() => onDebugChange(setOn), []);
  return on;
}

const streamOf = (cam, id) => (cam.Streams || []).find((s) => s.ID === id) || null;

// The stream a live quality plays: high main, medium third (else sub), low
// sub; the best live stream when that one is not live.
export function liveStreamFor(cam, quality) {
  const want = { high: ['main'], medium: ['third', 'sub'], low: ['sub'] }[quality] || ['main'];
  for (const id of want) {
    const s = streamOf(cam, id);
    if (s && s.Live) return s;
  }
  return bestLiveStream(cam);
}

// Which recorded streams the view uses: the timeline's (main when
// recorded), the scrub stream (the configured one when it exists and is
// recorded, else the largest live recorded stream other than main).
export function recordedStreams(cam, config) {
  const rec = new Set((config && config.storage && config.storage.record_streams) || ['main']);
  const streams = (cam.Streams || []).filter((s) => rec.has(s.ID));
  const main = streams.find((s) => s.ID === 'main') || streams[0] || null;
  const want = config && config.playback && config.playback.scrub_stream;
  let scrub = want ? streams.find((s) => s.ID === want) || null : null;
  if (!scrub) {
    for (const s of streams) {
      if (s.ID === 'main' || !s.Live) continue;
      if (!scrub || s.Width * s.Height > scrub.Width * scrub.Height) scrub = s;
    }
  }
  return { main, scrub: scrub && main && scrub.ID !== main.ID ? scrub : null };
}

// Samples of the live buffer ahead over 6 s; at least 5, and 75 % under
// 0.5 s, mean the connection cannot carry the high quality.
export function slowConnection(samples, now) {
  const recent = samples.filter((s) => now - s.t <= 6000);
  if (recent.length < 5) return false;
  return recent.filter((s) => s.ahead < 0.5).length / recent.length >= 0.75;
}

function aheadOf(v) {
  for (let i = 0; i < v.buffered.length; i++) {
    if (v.buffered.start(i) <= v.currentTime && v.currentTime <= v.buffered.end(i)) return v.buffered.end(i) - v.currentTime;
  }
  return 0;
}

function recPath(codec) {
  const q = new URLSearchParams(location.hash.split('?')[1] || '').get('recpath');
  if (q === 'hls' || q === 'mse') return q;
  if (mseDecodes(codec)) return 'mse';
  return nativeHLS(codec) ? 'hls' : 'none';
}

function View({ cam, config, query }) {
  const streams = useMemo(() => recordedStreams(cam, config), [cam, config]);
  const deep = initialOwner(query) === PLAYBACK ? Number(query.t) : null;
  const [owner, setOwner] = useState(deep === null ? LIVE : PLAYBACK);
  const [cursor, setCursor] = useState(deep === null ? Date.now() : deep);
  const [span, setSpan] = useState(HOUR);
  const [now, setNow] = useState(Date.now());
  const [clock, setClock] = useState(deep === null ? Date.now() : deep);
  const [quality, setQuality] = useState({ live: 'high', chosen: false });
  const [hq, setHQ] = useState(stored(HQ_KEY) === 'on');
  const [audioOn, setAudioOn] = useState(false);
  const [paused, setPaused] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [stats, setStats] = useState(false);
  const [ranges, setRanges] = useState([]);
  const [loadedSpan, setLoadedSpan] = useState(0);
  const [buffer, setBuffer] = useState({ ranges: [], fetching: null });
  const [thumbStrip, setThumbStrip] = useState([]);
  const [events, setEvents] = useState({});
  const [preview, setPreview] = useState(null);
  const [livePipe, setLivePipe] = useState(null);
  const [player, setPlayer] = useState(null);
  const [note, setNote] = useState('');
  const debug = useDebugFlag();
  const stage = useRef(null);
  const slot = useRef(null);
  const r = useRef({ lastInput: 0, samples: [], loaded: null, previewTimer: 0, medianMs: 0, rangeSeq: 0 });
  const ref = r.current;
  ref.owner = owner;
  ref.cursor = cursor;
  ref.span = span;
  ref.player = player;
  ref.livePipe = livePipe;

  const liveStream = liveStreamFor(cam, quality.live);
  const segmentMS = ((config.storage && config.storage.segment_seconds) || 20) * 1000;
  const watchStream = streams.main ? (hq ? streams.main : streams.scrub || streams.main) : null;
  const path = watchStream ? recPath(watchStream.Codec) : 'none';
  const thumbsStore = useMemo(() => (streams.main ? new ThumbStore(cam.ID, streams.main.ID) : null), [cam.ID, streams.main]);
  const canAudio = audioSupported() && !!audioStream(cam);

  // Live pipeline while live.
  const liveID = liveStream ? liveStream.ID : '';
  useEffect(() => {
    if (owner !== LIVE || !liveID) return undefined;
    const p = claim(cam.ID, liveID) || new LiveVideo({ cam: cam.ID, stream: liveID, codec: liveStream.Codec });
    setLivePipe(p);
    return () => {
      p.destroy();
      setLivePipe(null);
    };
  }, [owner === LIVE, cam.ID, liveID]);

  // Recorded player while not live.
  const watchID = watchStream ? watchStream.ID : '';
  useEffect(() => {
    if (owner === LIVE || !watchID) return undefined;
    let p;
    if (path === 'hls') {
      const video = document.createElement('video');
      video.muted = true;
      video.playsInline = true;
      p = new VodPlayer({ cam: cam.ID, stream: watchID, video });
    } else if (path === 'mse') {
      const scrub = !hq ? null : streams.scrub;
      p = new DualPlayer({ cam: cam.ID, watchStream: watchID, scrubStream: scrub ? scrub.ID : '', codec: watchStream.Codec, scrubCodec: scrub ? scrub.Codec : '' });
    } else {
      setNote(watchStream.Codec === 'h265' ? 'browser cannot decode HEVC' : 'browser cannot decode H.264');
      return undefined;
    }
    setPlayer(p);
    ref.player = p;
    // A scrub that made the player seeks when it settles; anything else
    // (a deep link, a key, a quality change) seeks now.
    if (ref.owner !== SCRUBBING || ref.settleDue) {
      const t = ref.pendingSeek ?? ref.cursor;
      ref.pendingSeek = null;
      ref.settleDue = false;
      seekTo(p, t);
    }
    return () => {
      p.destroy();
      setPlayer(null);
    };
  }, [owner === LIVE, cam.ID, watchID, hq, path]);

  // Mount whatever plays into the stage.
  useEffect(() => {
    const el = slot.current;
    if (!el) return;
    const want = owner === LIVE ? (livePipe ? [livePipe.video] : []) : player ? player.elements() : [];
    for (const c of [...el.children]) if (!want.includes(c)) c.remove();
    for (const v of want) if (v.parentElement !== el) el.appendChild(v);
  }, [owner, livePipe, player]);

  useEffect(() => {
    const z = new DigitalZoom(stage.current, slot.current);
    ref.zoom = z;
    return () => {
      z.destroy();
      window.__ovixPlayback = null;
    };
  }, []);

  // The newest footage is still being recorded (not served as a file yet):
  // a time in it, or an end of recording there, means live.
  const nearLive = (t) => t > Date.now() - 2 * segmentMS - 5000;

  async function seekTo(p, t, { release = false } = {}) {
    if (!p) return;
    setNote('');
    performance.mark('ovix-seek', { detail: { t, release } });
    let res;
    try {
      res = release && p.release ? await p.release(t) : await p.seek(t);
    } catch (e) {
      res = null;
      console.warn('seek failed:', e.message);
    }
    if (res === undefined || ref.player !== p && ref.player) return;
    setOwner((o) => nextOwner(o, 'settle'));
    if (res === null) {
      if (nearLive(t) && streams.main) {
        goLive();
        return;
      }
      setClock(null);
      setPaused(true);
      setNote((p.watch && p.watch.note) || 'no recording here');
      return;
    }
    setClock(res);
    setPaused(false);
    if (p.watch) p.watch.setRate(ref.speed || 1);
    else p.video.playbackRate = ref.speed || 1;
    if (p instanceof VodPlayer) p.video.play().catch(() => {});
  }

  // Scrub and settle from the timeline.
  // On fine scales every cursor move shows its picture; on coarse ones
  // (thumbnails not worth it either) only the cursor moves and the settle
  // seeks once.
  const fine = () => thumbsAllowed(ref.span, ref.span / timelineHeight());
  const onScrub = (t) => {
    ref.lastInput = Date.now();
    if (t > Date.now()) t = Date.now();
    setCursor(t);
    setClock(t);
    setOwner((o) => nextOwner(o, 'scrub'));
    ref.pendingSeek = t;
    if (!fine()) return;
    if (ref.player && ref.player.scrubTo) ref.player.scrubTo(t);
    showPreview(t);
  };
  const onSettle = (t) => {
    ref.lastInput = Date.now();
    if (t > Date.now() - 1000 && streams.main) {
      goLive();
      return;
    }
    if (ref.player) {
      seekTo(ref.player, t, { release: fine() });
    } else {
      ref.pendingSeek = t;
      ref.settleDue = true;
    }
  };
  const onPredict = (t) => {
    if (ref.player && ref.player.prewarm) ref.player.prewarm(t);
  };
  const goLive = () => {
    ref.lastInput = 0;
    setOwner(nextOwner(ref.owner, 'live'));
    setCursor(Date.now());
    setClock(Date.now());
    setNote('');
  };
  ref.goLive = goLive;
  const zoom = (dir) => setSpan((s) => zoomStep(s, dir));

  function timelineHeight() {
    const el = stage.current && stage.current.closest('.pb') && stage.current.closest('.pb').querySelector('.timeline');
    return el ? Math.max(1, el.clientHeight) : 600;
  }

  // Thumbnail preview while scrubbing; hidden 600 ms after it stops.
  // A sheet that arrives while the preview is still up for t shows then.
  function showPreview(t) {
    if (!thumbsStore) return;
    const show = () => {
      const sheet = thumbsStore.at(t);
      if (sheet) setPreview(cellStyle(sheet, t));
    };
    ref.previewAt = t;
    if (fine()) thumbsStore.load(t - 90000, t + 90000).then(() => { if (ref.previewAt === t) show(); }, () => {});
    show();
    clearTimeout(ref.previewTimer);
    ref.previewTimer = setTimeout(() => {
      ref.previewAt = undefined;
      setPreview(null);
    }, 600);
  }

  // The clock: follows the live edge or the playing time, and the cursor
  // with it unless the user touched the timeline in the last 1.5 s.
  useEffect(() => {
    const t = setInterval(() => {
      const n = Date.now();
      setNow(n);
      const idle = n - ref.lastInput > FOLLOW_PAUSE_MS;
      if (ref.owner === LIVE) {
        setClock(n);
        if (idle) setCursor(n);
      } else if (ref.owner === PLAYBACK && ref.player) {
        const w = ref.player.wallNow();
        if (w !== null) {
          setClock(w);
          if (idle) setCursor(w);
        }
        const watch = ref.player.watch;
        if (watch) {
          setBuffer({ ranges: mergeRanges(watch.wallRanges(), 2000), fetching: watch.fetching || (ref.player.scrub && ref.player.scrub.fetching) });
          setPaused(watch.video.paused);
          // Played up to the footage still being recorded: live from here.
          if (watch.endedAt && nearLive(watch.endedAt)) ref.goLive();
          else if (watch.note) setNote(watch.note);
        }
      }
    }, 250);
    return () => clearInterval(t);
  }, []);

  // Recorded ranges of the window: the listing when it spans a day at most,
  // the coverage query beyond.
  useEffect(() => {
    if (!streams.main) return undefined;
    const timer = setTimeout(async () => {
      const mpp = span / timelineHeight();
      const vis = windowOf(cursor, span);
      const l = ref.loaded;
      if (l && l.span === span && l.from <= vis.from && l.to >= Math.min(vis.to, Date.now()) && Date.now() - l.at < 10000) return;
      let from = vis.from - span / 4;
      let to = vis.to + span / 4;
      if (!l && deep !== null) {
        from = deep - 30 * MIN;
        to = deep + 30 * MIN;
      }
      const base = `/api/recordings/${enc(cam.ID)}/${enc(streams.main.ID)}`;
      // Answers can come back out of order: only the newest request's counts.
      const seq = ++ref.rangeSeq;
      // Tried again after 10 s when it fails, not on every cursor move.
      ref.loaded = { from, to, span, at: Date.now() };
      const gap = () => gapThreshold(mpp, ref.medianMs || segmentMS);
      const coverage = async () => (await apiGet(`${base}/coverage?from=${Math.floor(from)}&to=${Math.ceil(to)}&gap_ms=${Math.round(gap())}`)).ranges;
      try {
        let out;
        if (to - from <= DAY) {
          try {
            const rows = await apiGet(`${base}?from=${Math.floor(from)}&to=${Math.ceil(to)}`);
            const d = rows.filter((x) => x.id > 0).map((x) => x.duration_ms);
            if (d.length) ref.medianMs = median(d);
            out = coalesce(rows, gap());
          } catch (e) {
            // More rows than a listing gives (short segments): the coverage.
            if (e.status !== 400) throw e;
            out = await coverage();
          }
        } else {
          out = await coverage();
        }
        if (seq !== ref.rangeSeq) return;
        setRanges(out);
        setLoadedSpan(span);
      } catch (e) {
        if (seq === ref.rangeSeq) showToast(errorText(e), 'error', 4000);
      }
      if (cam.Capabilities && cam.Capabilities.Events) loadEvents(cam.ID, from, to).then(setEvents, () => {});
      if (thumbsStore && thumbsAllowed(span, mpp)) {
        thumbsStore.load(vis.from, vis.to).then(() => setThumbStrip(mergeRanges(thumbsStore.within(vis.from, vis.to).map((s) => [s.start_ms, s.end_ms]), 2000)), () => {});
      } else {
        setThumbStrip([]);
      }
    }, ref.loaded && ref.loaded.span === span ? 200 : 0);
    return () => clearTimeout(timer);
  }, [cursor, span, streams.main]);

  // Slow connection: while live on high quality the user did not choose,
  // samples of the buffer ahead once a second.
  useEffect(() => {
    if (owner !== LIVE || quality.live !== 'high' || quality.chosen || !livePipe) return undefined;
    ref.samples = [];
    // A healthy stream's buffer ahead swings with its fragments (0.2 to
    // 0.6 s on loopback): a reading at one instant is mostly under 0.5 s.
    // Each second's sample is the most that second had ahead.
    let most = 0;
    const poll = setInterval(() => { most = Math.max(most, aheadOf(livePipe.video)); }, 100);
    const t = setInterval(() => {
      const ahead = Math.max(most, aheadOf(livePipe.video));
      most = 0;
      if (livePipe.state.status !== 'live' || livePipe.path === 'hls') return;
      const n = Date.now();
      ref.samples = [...ref.samples.filter((s) => n - s.t <= 6000), { t: n, ahead }];
      if (slowConnection(ref.samples, n)) {
        setQuality({ live: 'low', chosen: false });
        showToast('Slow connection — switched to low quality.', 'info');
      }
    }, 1000);
    return () => {
      clearInterval(t);
      clearInterval(poll);
    };
  }, [owner, quality, livePipe]);

  // Sound: the live stream's, or the recorded main stream's following the
  // watch picture (re-anchored past 0.25 s of drift).
  useEffect(() => {
    if (!audioOn) return undefined;
    if (owner === LIVE) {
      const s = audioStream(cam);
      if (!s) return undefined;
      const a = new LiveAudio({ cam: cam.ID, stream: s.ID });
      return () => a.destroy();
    }
    if (!player || !player.watch || !streams.main) return undefined;
    const el = document.createElement('audio');
    const a = new RecordedPipeline({ cam: cam.ID, stream: streams.main.ID, video: el, kind: 'audio' });
    let busy = false;
    let retryAt = 0;
    const t = setInterval(async () => {
      const v = player.watch.video;
      const w = player.wallNow();
      if (w === null || v.paused) {
        a.pause();
        return;
      }
      if (el.playbackRate !== v.playbackRate) a.setRate(v.playbackRate);
      const at = a.wallNow();
      // A stretch without sound is waited out, and a failure (a busy
      // transcoder) tried again after 2 s, not on every tick.
      if (!busy && (at === null || Math.abs(at - w) > 250) && w >= a.silentUntil && Date.now() >= retryAt) {
        busy = true;
        const res = await a.seek(w).catch(() => null);
        busy = false;
        if (res !== null && res !== undefined) a.play();
        else if (res === null && w >= a.silentUntil) retryAt = Date.now() + 2000;
      } else if (at !== null && el.paused) {
        a.play();
      }
    }, 250);
    return () => {
      clearInterval(t);
      a.destroy();
    };
  }, [audioOn, owner === LIVE, player]);

  // Keyboard: Space, arrows (Shift: a minute), l, + and -.
  useEffect(() => {
    const on = (e) => {
      if (e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.target.closest && e.target.closest('input, textarea, select, [contenteditable]')) return;
      const step = { ArrowLeft: -1, ArrowRight: 1 }[e.key];
      if (e.key === ' ') {
        e.preventDefault();
        togglePlay();
      } else if (step) {
        e.preventDefault();
        const base = ref.owner === LIVE ? Date.now() : ref.cursor;
        const t = base + step * (e.shiftKey ? 60000 : 5000);
        ref.lastInput = Date.now();
        setCursor(t);
        onSettle(t);
        if (ref.owner === LIVE) {
          ref.pendingSeek = t;
          setOwner(PLAYBACK);
        }
      } else if (e.key === 'l') {
        goLive();
      } else if (e.key === '+' || e.key === '=') {
        zoom(-1);
      } else if (e.key === '-') {
        zoom(1);
      }
    };
    window.addEventListener('keydown', on);
    return () => window.removeEventListener('keydown', on);
  }, []);

  function togglePlay() {
    const p = ref.player;
    if (ref.owner === LIVE) {
      const lp = ref.livePipe;
      if (lp) lp.video.paused ? lp.video.play().catch(() => {}) : lp.video.pause();
      return;
    }
    if (!p) return;
    const v = p.watch ? p.watch.video : p.video;
    if (v.paused) {
      if (p.watch) p.watch.play();
      else v.play().catch(() => {});
      setPaused(false);
    } else {
      if (p.watch) p.watch.pause();
      else v.pause();
      setPaused(true);
    }
  }

  const setRate = (x) => {
    ref.speed = x;
    setSpeed(x);
    const p = ref.player;
    if (p && p.watch) p.watch.setRate(x);
    else if (p) p.video.playbackRate = x;
  };

  const live = owner === LIVE;
  const name = cam.Name || cam.ID;
  useEffect(() => {
    setStatus(`${name} · ${live ? 'live' : 'recorded'}`, live ? 'ok' : '');
  }, [live, name]);
  const ck = clockText(clock);
  const snap = live ? `/api/snapshot/${enc(cam.ID)}/latest.jpg` : clock !== null ? `/api/snapshot/${enc(cam.ID)}?at=${Math.round(clock)}&stream=main` : '';
  window.__ovixPlayback = { owner, player, livePipe, cursor, span, clock, quality: quality.live, hq };
  const caption = (st) => html`<div class="cap"><span class=${stateDot(st)}></span><span class="name">${name} · ${liveID}</span>${stateNote(st)}</div>`;
  return html`<div class="pb" data-view="playback" data-owner=${owner} data-span=${span} data-loaded-span=${loadedSpan} data-ranges=${ranges.length}>
    <div class="pbmain">
      <div class="player pbstage" ref=${stage} data-cam=${cam.ID}>
        <div class="zoomwrap" ref=${slot}></div>
        ${live && livePipe ? html`<${LiveLayer} pipe=${livePipe} caption=${caption} mount=${false} />` : null}
        ${live && !liveStream ? html`<div class="center">no live stream</div>` : null}
        ${!live ? html`<div class="cap"><span class="dot"></span><span class="name">${name} · ${watchID || '—'} · recorded</span>
          ${note ? html`<span class="note warn">${note}</span>` : null}</div>` : null}
        ${preview ? html`<div class="preview" style=${preview}></div>` : null}
        ${stats && live && livePipe ? html`<${StatsOverlay} pipe=${livePipe} />` : null}
        ${stats && !live && player && player.watch ? html`<${RecStats} player=${player} />` : null}
      </div>
      <div class="controls">
        <button class="btn small" onClick=${togglePlay} aria-label=${paused ? 'Play' : 'Pause'}>${paused ? '▶ Play' : '❚❚ Pause'}</button>
        <select class="speed" aria-label="Speed" disabled=${live} value=${speed} onChange=${(e) => setRate(Number(e.target.value))}>
          ${SPEEDS.map((x) => html`<option value=${x}>${x}×</option>`)}
        </select>
        <button class="btn small golive" aria-pressed=${live} onClick=${goLive}>● Live</button>
        ${canAudio ? html`<button class="btn small audio" aria-pressed=${audioOn} onClick=${() => setAudioOn(!audioOn)}>Audio ${audioOn ? 'on' : 'off'}</button>` : null}
        ${live ? html`<select class="quality" aria-label="Live quality" value=${quality.live} onChange=${(e) => setQuality({ live: e.target.value, chosen: true })}>
            <option value="high">High</option><option value="medium">Medium</option><option value="low">Low</option></select>`
          : html`<button class="btn small hq" aria-pressed=${hq} title="Fast plays the small stream; HQ the main stream"
              onClick=${() => { const on = !hq; try { localStorage.setItem(HQ_KEY, on ? 'on' : 'off'); } catch { /* storage off */ } ref.pendingSeek = ref.cursor; setHQ(on); }}>${hq ? 'HQ' : 'Fast'}</button>`}
        <button class="btn small" onClick=${() => ref.zoom && ref.zoom.reset()}>Zoom reset</button>
        ${snap ? html`<a class="btn small snapshot" href=${snap} download=${`${cam.ID}-${Math.round(clock || Date.now())}.jpg`}>Snapshot</a>` : null}
        <button class="btn small" aria-pressed=${stats} onClick=${() => setStats(!stats)}>Statistics</button>
        <button class="btn small" aria-pressed=${debug} onClick=${() => setDebug(!debug)}>Debug ${debug ? 'on' : 'off'}</button>
      </div>
    </div>
    <div class="pbside">
      <div class="clock"><time class="big">${ck.time}</time><span class="muted">${live ? 'LIVE' : ck.date}</span></div>
      <${Timeline} cursor=${cursor} span=${span} now=${now} ranges=${ranges} buffer=${buffer.ranges} fetching=${buffer.fetching}
        thumbs=${thumbStrip} events=${events} onScrub=${onScrub} onSettle=${onSettle} onPredict=${onPredict}
        onInteract=${() => { ref.lastInput = Date.now(); }}
        onHover=${(t) => { if (t !== null && !live) showPreview(t); }} onZoom=${zoom} />
    </div>
  </div>`;
}

function RecStats({ player }) {
  const [rows, setRows] = useState([]);
  useEffect(() => {
    const tick = () => {
      const w = player.watch;
      const v = w.video;
      const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : { totalVideoFrames: 0, droppedVideoFrames: 0 };
      setRows([
        ['stream', w.stream],
        ['buffer', `${w.run().ahead.toFixed(1)} s ahead · ${w.entries.length} segments`],
        ['rebuilds', String(w.rebuilds)],
        ['picture', v.videoWidth ? `${v.videoWidth}×${v.videoHeight}` : '—'],
        ['frames', `${q.totalVideoFrames} decoded · ${q.droppedVideoFrames} dropped`],
      ]);
    };
    tick();
    const t = setInterval(tick, 1000);
    return () => clearInterval(t);
  }, [player]);
  return html`<div class="overlay"><table>${rows.map(([k, v]) => html`<tr key=${k}><td>${k}</td><td>${v}</td></tr>`)}</table></div>`;
}

export function Playback({ query }) {
  const [cams, setCams] = useState(null);
  const [config, setConfig] = useState(null);
  useEffect(() => {
    apiGet('/api/cameras').then(setCams, (err) => setStatus(`API error: ${errorText(err)}`, 'bad'));
    apiGet('/api/config').then(setConfig, () => setConfig({ storage: { record_streams: ['main'], segment_seconds: 20 }, playback: {} }));
  }, []);
  if (!cams || !config) return html`<div class="loading">loading…</div>`;
  const cam = cams.find((c) => c.ID === query.cam);
  if (!cam) {
    return html`<div class="page" data-view="playback">
      <h1>Playback</h1>
      ${query.cam ? html`<p class="err">No camera "${query.cam}".</p>` : null}
      <p class="muted">Choose a camera:</p>
      <ul>${cams.map((c) => html`<li key=${c.ID}><a href=${'/#/playback?cam=' + enc(c.ID)}>${c.Name || c.ID}</a></li>`)}</ul>
    </div>`;
  }
  return html`<${View} key=${cam.ID + '@' + (query.t || '')} cam=${cam} config=${config} query=${query} />`;
}
