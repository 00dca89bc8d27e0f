// Hash routing. Every view lives behind "/#/...", so the server only ever
// sees "/" and a view can never shadow /api, /rec, /stream or /mse.
import { useEffect, useState } from 'preact/hooks';

const DEFAULT_PATH = '/grid';

// "#/path?a=1" -> { path: "/path", query: { a: "1" } }. An empty hash or
// "#/" is the default view.
export function parseHash(hash) {
  let h = hash.startsWith('#') ? hash.slice(1) : hash;
  if (!h.startsWith('/')) h = '/' + h;
  const q = h.indexOf('?');
  let path = q < 0 ? h : h.slice(0, q);
  if (path === '/') path = DEFAULT_PATH;
  const query = {};
  if (q >= 0) {
    for (const [k, v] of new URLSearchParams(h.slice(q + 1))) query[k] = v;
  }
  return { path, query };
}

// The full hash of the current location, "#/wall" when there is none.
export function currentHash() {
  return location.hash || '#/wall';
}

// Matches "/users/:id" against "/users/7": segment counts must be equal,
// ":" segments capture (URI-decoded). Returns the captures or null.
export function matchRoute(pattern, path) {
  const ps = pattern.split('/');
  const xs = path.split('/');
  if (ps.length !== xs.length) return null;
  const params = {};
  for (let i = 0; i < ps.length; i++) {
    if (ps[i].startsWith(':')) {
      try {
        params[ps[i].slice(1)] = decodeURIComponent(xs[i]);
      } catch {
        return null;
      }
    } else if (ps[i] !== xs[i]) {
      return null;
    }
  }
  return params;
}

// Goes to "#/to" ("to" may start with "#" or "/"). Going to the current hash
// fires the change again, so views reload.
export function navigate(to) {
  let t = to.startsWith('#') ? to.slice(1) : to;
  if (!t.startsWith('/')) t = '/' + t;
  const target = '#' + t;
  if (location.hash === target) {
    window.dispatchEvent(new HashChangeEvent('hashchange'));
  } else {
    location.hash = target;
  }
}

// The parsed route, re-rendered on every hash change.
export function useRoute() {
  const [route, setRoute] = useState(() => parseHash(location.hash));
  useEffect(() => {
    const on = () => setRoute(parseHash(location.hash));
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return route;
}
