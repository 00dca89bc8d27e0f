// One hidden live pipeline, started when the pointer rests on a tile, so
// that opening the camera shows video at once. Only one exists at a time (a
// new target replaces the old); once no view shows it, it is kept 5 s; the
// playback view claims it while it is at most 15 s old.
import { LiveVideo } from './liveVideo.js';

export const HOVER_MS = 100;
const KEEP_MS = 5000;
const CLAIM_MS = 15000;

let warm = null; // { key, pipe, timer }
let holder = null;

// Off-screen but rendered, so the element keeps decoding.
function parkingLot() {
  if (!holder) {
    holder = document.createElement('div');
    holder.setAttribute('aria-hidden', 'true');
    holder.style.cssText = 'position:fixed;left:-10000px;top:0;width:320px;height:180px;overflow:hidden;pointer-events:none';
    document.body.appendChild(holder);
  }
  return holder;
}

const keyOf = (cam, stream) => `${cam}/${stream}`;

// The warm pipeline for cam/stream, started when there is none (its video
// parked off screen). Cancels a pending release of the same pipeline.
export function warmUp(cam, stream, codec, fragMs = 100) {
  const key = keyOf(cam, stream);
  if (warm && warm.key === key) {
    clearTimeout(warm.timer);
    warm.timer = 0;
    return warm.pipe;
  }
  if (warm) {
    clearTimeout(warm.timer);
    warm.pipe.destroy();
  }
  const pipe = new LiveVideo({ cam, stream, codec, fragMs });
  parkingLot().appendChild(pipe.video);
  warm = { key, pipe, timer: 0 };
  return pipe;
}

// The view showing pipe lets go of it: the video goes back off screen and
// the pipeline ends after 5 s unless it is warmed or claimed again.
export function release(pipe) {
  if (!warm || warm.pipe !== pipe) return;
  parkingLot().appendChild(pipe.video);
  clearTimeout(warm.timer);
  warm.timer = setTimeout(() => {
    if (warm && warm.pipe === pipe) {
      warm = null;
      pipe.destroy();
    }
  }, KEEP_MS);
}

// Hands the warm pipeline of cam/stream over to the caller (who then owns
// and destroys it), or null when there is none young enough.
export function claim(cam, stream) {
  if (!warm || warm.key !== keyOf(cam, stream)) return null;
  const { pipe, timer } = warm;
  clearTimeout(timer);
  warm = null;
  if (pipe.ageMs() > CLAIM_MS || pipe.destroyed) {
    pipe.destroy();
    return null;
  }
  return pipe;
}
