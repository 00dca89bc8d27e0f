// Camera groups: not part of this build yet; the route exists so that links and
// the sidebar already lead somewhere honest.
import { html } from '../lib/html.js';

export function Groups() {
  return html`<div class="notice" data-view="groups">
    <h1>Groups</h1>
    <p class="muted">Camera groups — this view is not available in this build yet.</p>
  </div>`;
}
