// Sign-in form. On success the route remembered before the login (or the
// grid) opens.
import { useState } from 'preact/hooks';
import { REDIRECT_KEY } from '../lib/api.js';
import { html } from '../lib/html.js';
import { navigate, parseHash } from '../lib/router.js';
import { setIdentity } from '../lib/session.js';

function takeRedirect() {
  let to = null;
  try {
    to = sessionStorage.getItem(REDIRECT_KEY);
    sessionStorage.removeItem(REDIRECT_KEY);
  } catch {
    // storage disabled
  }
  if (!to || parseHash(to).path === '/login') to = '#/grid';
  return to;
}

export function Login() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const res = await fetch('/api/login', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username, password }),
      });
      if (res.ok) {
        setIdentity(await res.json());
        navigate(takeRedirect());
        return;
      }
      if (res.status === 429) setError('Too many attempts — try again shortly.');
      else if (res.status === 401) setError('Invalid username or password.');
      else setError(`Login failed (HTTP ${res.status}).`);
    } catch (err) {
      setError(`Network error: ${err.message}`);
    }
    setBusy(false);
  };

  return html`<div class="login" data-view="login">
    <form class="card" onSubmit=${submit}>
      <h1>Sign in to ovixd</h1>
      <div class="field">
        <label for="login-user">Username</label>
        <input id="login-user" type="text" autocomplete="username" autofocus required
          value=${username} onInput=${(e) => setUsername(e.currentTarget.value)} />
      </div>
      <div class="field">
        <label for="login-pass">Password</label>
        <input id="login-pass" type="password" autocomplete="current-password" required
          value=${password} onInput=${(e) => setPassword(e.currentTarget.value)} />
      </div>
      <div class="err" role="alert">${error}</div>
      <div class="row end"><button class="btn primary" type="submit" disabled=${busy}>Sign in</button></div>
    </form>
  </div>`;
}
