// Who owns the playhead of the playback view: the live stream, a scrubbing
// gesture, or recorded playback. "live" always yields live, "scrub" always
// scrubbing, "settle" ends a scrub in playback and changes nothing else.
export const LIVE = 'live';
export const SCRUBBING = 'scrubbing';
export const PLAYBACK = 'playback';

export function nextOwner(state, action) {
  if (action === 'live') return LIVE;
  if (action === 'scrub') return SCRUBBING;
  if (action === 'settle') return state === SCRUBBING ? PLAYBACK : state;
  return state;
}

// A deep link with a time opens in recorded playback, anything else live.
export function initialOwner(query) {
  return query && query.t !== undefined && query.t !== '' && Number.isFinite(Number(query.t)) ? PLAYBACK : LIVE;
}
