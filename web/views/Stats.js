// Statistics (streams, storage, viewers): not part of this build yet; the route exists so that links and
// the sidebar already lead somewhere honest.
import { html } from '../lib/html.js';

export function Stats() {
  return html`<div class="notice" data-view="stats">
    <h1>Stats</h1>
    <p class="muted">Statistics (streams, storage, viewers) — this view is not available in this build yet.</p>
  </div>`;
}
