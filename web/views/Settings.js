// Configuration and maintenance: not part of this build yet; the route exists so that links and
// the sidebar already lead somewhere honest.
import { html } from '../lib/html.js';

export function Settings() {
  return html`<div class="notice" data-view="settings">
    <h1>Settings</h1>
    <p class="muted">Configuration and maintenance — this view is not available in this build yet.</p>
  </div>`;
}
