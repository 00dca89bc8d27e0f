// The one way views talk to the daemon: same-origin requests with the
// session cookie. A 401 sends the user to the login view and remembers where
// they were; other failures become ApiError with the server's text.
import { currentHash, navigate, parseHash } from './router.js';

export const REDIRECT_KEY = 'ovix.redirect';

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

// Remembers the current route for after the login (never the login route
// itself) and goes to the login view.
export function toLogin() {
  if (location.pathname === '/playback') {
    // The standalone playback page has no login of its own: the
    // application's, coming back to the same view there.
    try {
      sessionStorage.setItem(REDIRECT_KEY, '#/playback' + location.search);
    } catch {
      // storage disabled
    }
    location.replace('/#/login');
    return;
  }
  const here = currentHash();
  if (parseHash(here).path !== '/login') {
    try {
      sessionStorage.setItem(REDIRECT_KEY, here);
    } catch {
      // storage disabled: the login then lands on the default view
    }
  }
  navigate('/login');
}

async function request(method, path, body, opts = {}) {
  const init = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    if (opts.raw) {
      init.body = body;
      if (opts.contentType) init.headers['Content-Type'] = opts.contentType;
    } else {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
  }
  if (opts.signal) init.signal = opts.signal;
  const res = await fetch(path, init);
  if (res.status === 401) {
    toLogin();
    throw new ApiError('unauthorized', 401, 'unauthorized');
  }
  if (!res.ok) {
    let text = '';
    try {
      text = (await res.text()).trim();
    } catch {
      // the body is optional
    }
    throw new ApiError(`HTTP ${res.status}` + (text ? `: ${text}` : ''), res.status, text);
  }
  if (res.status === 204) return undefined;
  const type = res.headers.get('Content-Type') || '';
  if (opts.text || type.includes('text/') || type.includes('yaml')) return res.text();
  if (type.includes('application/json')) return res.json();
  return res.text();
}

export const apiGet = (path, opts) => request('GET', path, undefined, opts);
export const apiPost = (path, body, opts) => request('POST', path, body, opts);
export const apiPut = (path, body, opts) => request('PUT', path, body, opts);
export const apiDelete = (path) => request('DELETE', path);

// The text a view shows for a failed call: the server's words when it sent any.
export function errorText(err) {
  if (err instanceof ApiError) return err.body || err.message;
  return (err && err.message) || String(err);
}
