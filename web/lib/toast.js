// Toasts at the bottom centre. showToast(text, kind, ms): kind "ok",
// "error" or "info"; ms 0 keeps the toast until dismissed (errors default
// to that, the others go after 4 s). extra is shown under the text, ready
// to copy (a token's plaintext).
import { useEffect, useState } from 'preact/hooks';
import { html } from './html.js';

const MAX_TOASTS = 4;
let toasts = [];
let nextId = 1;
const listeners = new Set();

function emit() {
  for (const fn of listeners) fn(toasts);
}

export function dismissToast(id) {
  toasts = toasts.filter((t) => t.id !== id);
  emit();
}

// Drops every toast (a token's plaintext must not outlive its session).
export function clearToasts() {
  toasts = [];
  emit();
}

export function showToast(text, kind = 'info', ms, extra = '') {
  const id = nextId++;
  const duration = ms === undefined ? (kind === 'error' ? 0 : 4000) : ms;
  // Past the cap the oldest passing toast goes; one that stays until
  // dismissed (a token shown once) is never pushed out.
  toasts = [...toasts, { id, text: String(text), kind, extra, sticky: duration === 0 }];
  while (toasts.length > MAX_TOASTS) {
    const i = toasts.findIndex((t) => !t.sticky);
    if (i < 0 || i === toasts.length - 1) break;
    toasts.splice(i, 1);
  }
  emit();
  if (duration > 0) setTimeout(() => dismissToast(id), duration);
  return id;
}

export function Toasts() {
  const [list, setList] = useState(toasts);
  useEffect(() => {
    listeners.add(setList);
    setList(toasts);
    return () => listeners.delete(setList);
  }, []);
  if (!list.length) return null;
  return html`<div class="toasts" role="status" aria-live="polite">
    ${list.map((t) => html`<div class=${'toast ' + t.kind} key=${t.id}>
      <div class="msg">${t.text}${t.extra ? html`<code>${t.extra}</code>` : null}</div>
      <button class="x" title="Dismiss" aria-label="Dismiss" onClick=${() => dismissToast(t.id)}>×</button>
    </div>`)}
  </div>`;
}
