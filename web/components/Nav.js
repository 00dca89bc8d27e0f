// The sidebar: every view, the administrator's only for administrators (and
// for everybody when the daemon has no accounts). On narrow screens it is a
// drawer that any click inside closes.
import { html } from '../lib/html.js';
import { canAdminister } from '../lib/session.js';

export const NAV = [
  { path: '/wall', label: 'Wall', icon: '▦' },
  { path: '/grid', label: 'Live', icon: '◉' },
  { path: '/playback', label: 'Playback', icon: '▶' },
  { path: '/stats', label: 'Stats', icon: '▥' },
  { path: '/groups', label: 'Groups', icon: '❏' },
  { path: '/users', label: 'Users', icon: '☺', admin: true },
  { path: '/settings', label: 'Settings', icon: '⚙', admin: true },
  { path: '/account', label: 'Account', icon: '@' },
];

export function isActive(entry, path) {
  return path === entry.path || path.startsWith(entry.path + '/');
}

export function Nav({ path, open, onClose, session }) {
  const admin = canAdminister(session);
  return html`<nav class=${'side' + (open ? ' open' : '')} onClick=${onClose} aria-label="Views">
    ${NAV.filter((e) => !e.admin || admin).map((e) => html`
      <a href=${'#' + e.path} class=${isActive(e, path) ? 'on' : ''} title=${e.label} key=${e.path}>
        <span class="ic" aria-hidden="true">${e.icon}</span><span class="lbl">${e.label}</span>
      </a>`)}
  </nav>`;
}
