// The signed-in account and its API tokens. A token's plaintext is shown
// once, in a toast that stays until dismissed.
import { useEffect, useState } from 'preact/hooks';
import { apiDelete, apiGet, apiPost, errorText } from '../lib/api.js';
import { html } from '../lib/html.js';
import { useSession } from '../lib/session.js';
import { showToast } from '../lib/toast.js';

const when = (ms) => (ms > 0 ? new Date(ms).toLocaleString([], { hour12: false }) : '—');

function Tokens() {
  const [tokens, setTokens] = useState(null);
  const [name, setName] = useState('');
  const [invalid, setInvalid] = useState('');
  const [busy, setBusy] = useState(false);
  const load = () => apiGet('/api/tokens').then(setTokens, (err) => showToast(errorText(err), 'error'));
  useEffect(() => {
    load();
  }, []);

  const create = async (e) => {
    e.preventDefault();
    const n = name.trim();
    if (!n) {
      setInvalid('Give the token a name.');
      return;
    }
    setInvalid('');
    setBusy(true);
    try {
      const t = await apiPost('/api/tokens', { name: n });
      showToast(`Token "${t.name}" — copy it now, it won't be shown again`, 'ok', 0, t.plaintext);
      setName('');
      await load();
    } catch (err) {
      showToast(errorText(err), 'error');
    }
    setBusy(false);
  };
  const revoke = async (t) => {
    if (!confirm(`Revoke token "${t.name}"? Clients using it will stop working.`)) return;
    try {
      await apiDelete(`/api/tokens/${t.id}`);
      showToast('Token revoked', 'ok');
      await load();
    } catch (err) {
      showToast(errorText(err), 'error');
    }
  };

  return html`<div class="card">
    <h2>API tokens</h2>
    <p class="muted">Programs use a token instead of a password: <code>Authorization: Bearer …</code>.</p>
    <form class="row" onSubmit=${create}>
      <div class="field" style="flex:1">
        <label for="token-name">Name</label>
        <input id="token-name" type="text" placeholder="e.g. home-automation" value=${name}
          onInput=${(e) => setName(e.currentTarget.value)} />
      </div>
      <div class="field"><button class="btn primary" type="submit" disabled=${busy}>Create token</button></div>
    </form>
    ${invalid ? html`<div class="err">${invalid}</div>` : null}
    ${tokens === null ? html`<p class="muted">loading…</p>` : !tokens.length ? html`<p class="muted">No tokens yet.</p>` : html`
    <table class="list tokens">
      <thead><tr><th>Name</th><th>Created</th><th>Last used</th><th></th></tr></thead>
      <tbody>${tokens.map((t) => html`<tr key=${t.id} data-token=${t.name}>
        <td>${t.name}</td><td class="num">${when(t.created_ms)}</td><td class="num">${when(t.last_used_ms)}</td>
        <td style="text-align:right">${t.revoked_ms > 0
          ? html`<span class="muted">revoked</span>`
          : html`<button class="btn small danger" onClick=${() => revoke(t)}>Revoke</button>`}</td>
      </tr>`)}</tbody>
    </table>`}
  </div>`;
}

export function Account() {
  const s = useSession();
  if (!s.authEnabled) {
    return html`<div class="page"><h1>Account</h1>
      <div class="card"><p>This recorder runs without accounts: nobody signs in, and there are no API tokens.
      Turn on <code>auth.enabled</code> in the configuration file to have them.</p></div></div>`;
  }
  const id = s.identity;
  return html`<div class="page" data-view="account">
    <h1>Account</h1>
    <div class="card">
      <div class="row" style="align-items:center">
        <b>${id.username}</b><span class=${'badge ' + id.role}>${id.role}</span>
        <span class="muted">signed in by ${id.source}</span>
      </div>
    </div>
    <${Tokens} />
  </div>`;
}
