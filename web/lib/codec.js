// What this browser decodes through Media Source Extensions, and the codec
// string of a stream read from its init segment.
const HEVC_LEVELS = [186, 153, 150, 120, 93, 90, 63, 60, 40, 30];
export const AUDIO_TYPE = 'audio/mp4; codecs="mp4a.40.2"';
const AVC_PROBE = 'video/mp4; codecs="avc1.42E01E"';

// MediaSource, or Safari's managed variant; null without either.
export function mediaSourceClass() {
  return window.MediaSource || window.ManagedMediaSource || null;
}

function supported(type) {
  const MS = mediaSourceClass();
  try {
    return !!MS && MS.isTypeSupported(type);
  } catch {
    return false;
  }
}

const hevcType = (level) => `video/mp4; codecs="hvc1.1.6.L${level}.B0"`;

let level = -1;
// The highest HEVC level the browser takes through MSE, 0 for none (cached).
export function hevcLevel() {
  if (level < 0) level = HEVC_LEVELS.find((l) => supported(hevcType(l))) || 0;
  return level;
}

const hevcAudioType = (level) => `video/mp4; codecs="hvc1.1.6.L${level}.B0,mp4a.40.2"`;
let audioType = null;
// The MIME type for HEVC video (with AAC audio when asked; falls back to
// video alone), '' when the browser has no HEVC.
export function hevcMimeType(withAudio = false) {
  if (!withAudio) return hevcLevel() ? hevcType(hevcLevel()) : '';
  if (audioType === null) {
    const l = HEVC_LEVELS.find((x) => supported(hevcAudioType(x)));
    audioType = l ? hevcAudioType(l) : hevcMimeType(false);
  }
  return audioType;
}

export function avcSupported() {
  return supported(AVC_PROBE);
}

// Whether MSE decodes a stream of this camera-list codec ("h264", "h265").
export function mseDecodes(codec) {
  if (codec === 'h265') return hevcLevel() > 0;
  return avcSupported();
}

// The type a source buffer is made with when the init segment names no
// codec we can read.
export function fallbackType(codec) {
  return codec === 'h265' ? hevcMimeType(false) || hevcType(93) : AVC_PROBE;
}

const hex2 = (b) => b.toString(16).padStart(2, '0');

// Position just after the fourcc `name` of a box whose size field is sane,
// or -1.
function findBox(buf, name, from = 0) {
  const c = [...name].map((ch) => ch.charCodeAt(0));
  for (let i = Math.max(from, 4); i + 4 <= buf.length; i++) {
    if (buf[i] !== c[0] || buf[i + 1] !== c[1] || buf[i + 2] !== c[2] || buf[i + 3] !== c[3]) continue;
    const size = ((buf[i - 4] << 24) | (buf[i - 3] << 16) | (buf[i - 2] << 8) | buf[i - 1]) >>> 0;
    if (size >= 8 && i - 4 + size <= buf.length) return i + 4;
  }
  return -1;
}

// RFC 6381 codec string of an HEVC configuration record (hvcC payload).
function hevcCodec(entry, b, p) {
  if (p + 13 > b.length) return '';
  const space = ['', 'A', 'B', 'C'][b[p + 1] >> 6];
  const tier = (b[p + 1] >> 5) & 1 ? 'H' : 'L';
  const profile = b[p + 1] & 0x1f;
  const compat = ((b[p + 2] << 24) | (b[p + 3] << 16) | (b[p + 4] << 8) | b[p + 5]) >>> 0;
  let rev = 0;
  for (let i = 0; i < 32; i++) if (compat & (1 << i)) rev |= 1 << (31 - i);
  const cons = Array.from(b.subarray(p + 6, p + 12));
  while (cons.length && cons[cons.length - 1] === 0) cons.pop();
  const tail = cons.map((x) => '.' + x.toString(16).toUpperCase()).join('');
  return `${entry}.${space}${profile}.${(rev >>> 0).toString(16).toUpperCase()}.${tier}${b[p + 12]}${tail}`;
}

// "avc1.4D401F", "hvc1.1.6.L93.B0", with ",mp4a.40.2" when the init segment
// carries AAC; '' when no known video entry is found.
export function codecsFromInit(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let video = '';
  const avcC = findBox(b, 'avcC');
  if (avcC >= 0 && avcC + 4 <= b.length) {
    video = 'avc1.' + hex2(b[avcC + 1]) + hex2(b[avcC + 2]) + hex2(b[avcC + 3]);
  } else {
    const hvcC = findBox(b, 'hvcC');
    if (hvcC >= 0) video = hevcCodec(findBox(b, 'hev1') >= 0 ? 'hev1' : 'hvc1', b, hvcC);
  }
  if (!video) return '';
  return findBox(b, 'mp4a') >= 0 ? video + ',mp4a.40.2' : video;
}
