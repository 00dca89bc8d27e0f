// Who is signed in, shared by every view. The bootstrap asks GET /api/me
// directly (not through the API wrapper: a 401 there is an answer, not an
// error). A daemon without accounts has no /api/me (404): then everybody is
// an anonymous guest and no view ever asks for a login.
import { useEffect, useReducer } from 'preact/hooks';
import { navigate } from './router.js';
import { clearToasts } from './toast.js';

const state = { identity: null, authEnabled: true, ready: false };
const listeners = new Set();

function emit() {
  for (const fn of listeners) fn();
}

export function getSession() {
  return { ...state };
}

export async function bootstrap() {
  try {
    const res = await fetch('/api/me', { credentials: 'same-origin' });
    if (res.status === 200) {
      state.identity = await res.json();
      state.authEnabled = true;
    } else if (res.status === 401) {
      state.identity = null;
      state.authEnabled = true;
    } else {
      state.identity = null;
      state.authEnabled = false;
    }
  } catch {
    state.identity = null;
    state.authEnabled = false;
  }
  state.ready = true;
  emit();
}

// Stores the identity a login returned ({user_id, username, role, source}).
export function setIdentity(identity) {
  state.identity = identity;
  state.authEnabled = true;
  emit();
}

export async function logout() {
  try {
    await fetch('/api/logout', { method: 'POST', credentials: 'same-origin' });
  } catch {
    // best effort: the identity goes either way
  }
  state.identity = null;
  clearToasts();
  emit();
  navigate('/login');
}

export function isAdmin(s = state) {
  return !!s.identity && s.identity.role === 'admin';
}

// Administrative actions are everybody's when the daemon has no accounts.
export function canAdminister(s = state) {
  return !s.authEnabled || isAdmin(s);
}

export function useSession() {
  const [, force] = useReducer((n) => n + 1, 0);
  useEffect(() => {
    listeners.add(force);
    return () => listeners.delete(force);
  }, []);
  return getSession();
}
