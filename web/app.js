// The web client's entry: session bootstrap, route table, shell.
import { render } from 'preact';
import { useEffect, useMemo } from 'preact/hooks';
import { Forbidden } from './components/Forbidden.js';
import { Shell } from './components/Shell.js';
import { REDIRECT_KEY } from './lib/api.js';
import './lib/debug.js';
import { html } from './lib/html.js';
import { currentHash, matchRoute, navigate, useRoute } from './lib/router.js';
import { bootstrap, isAdmin, useSession } from './lib/session.js';
import { setStatus } from './lib/status.js';
import { Toasts } from './lib/toast.js';
import { Account } from './views/Account.js';
import { Grid } from './views/Grid.js';
import { Groups } from './views/Groups.js';
import { Login } from './views/Login.js';
import { Playback } from './views/Playback.js';
import { Settings } from './views/Settings.js';
import { Stats } from './views/Stats.js';
import { Users } from './views/Users.js';
import { Wall } from './views/Wall.js';

// First match wins.
export const ROUTES = [
  { path: '/grid', view: Grid },
  { path: '/wall', view: Wall },
  { path: '/playback', view: Playback },
  { path: '/stats', view: Stats },
  { path: '/groups', view: Groups },
  { path: '/users', view: Users, admin: true },
  { path: '/settings', view: Settings, admin: true },
  { path: '/account', view: Account },
];

function Page({ session, route }) {
  let params = null;
  const hit = ROUTES.find((r) => (params = matchRoute(r.path, route.path)) !== null);
  useEffect(() => {
    if (!hit) navigate('/wall');
  }, [hit]);
  // A new view starts with an empty status pill (before its own effects run).
  useMemo(() => setStatus(''), [route.path]);
  if (!hit) return html`<${Shell} path=${route.path} />`;
  const View = hit.view;
  const body = hit.admin && session.authEnabled && !isAdmin(session)
    ? html`<${Forbidden} />`
    : html`<${View} key=${hit.path} query=${route.query} params=${params} />`;
  return html`<${Shell} path=${route.path}>${body}</${Shell}>`;
}

function App() {
  const session = useSession();
  const route = useRoute();
  useEffect(() => {
    bootstrap();
  }, []);
  const noLogin = session.ready && !session.authEnabled && route.path === '/login';
  useEffect(() => {
    if (noLogin) navigate('/wall');
  }, [noLogin]);

  let page;
  if (!session.ready || noLogin) {
    page = html`<div class="loading">loading…</div>`;
  } else if (route.path === '/login' || (session.authEnabled && !session.identity)) {
    if (route.path !== '/login') {
      // Signing in returns here.
      try {
        sessionStorage.setItem(REDIRECT_KEY, currentHash());
      } catch {
        // storage disabled: the login lands on the default view
      }
    }
    page = html`<${Login} />`;
  } else {
    page = html`<${Page} session=${session} route=${route} />`;
  }
  return html`${page}<${Toasts} />`;
}

render(html`<${App} />`, document.getElementById('app'));
