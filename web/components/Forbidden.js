// Shown instead of an administrator's view to everybody else.
import { html } from '../lib/html.js';
import { getSession } from '../lib/session.js';

export function Forbidden() {
  const id = getSession().identity;
  return html`<div class="notice forbidden" data-view="forbidden">
    <div class="big" aria-hidden="true">⛔</div>
    <h1>Forbidden</h1>
    <p class="muted">Only administrators may open this page${id ? html`; you are signed in as <b>${id.username}</b> (${id.role})` : ''}.</p>
    <p><a href="#/wall">Back to the wall</a></p>
  </div>`;
}
