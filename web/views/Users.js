// User management for administrators: accounts, roles, passwords and the
// cameras each account may see (none ticked: every camera).
import { useEffect, useState } from 'preact/hooks';
import { apiDelete, apiGet, apiPost, apiPut, errorText } from '../lib/api.js';
import { html } from '../lib/html.js';
import { useSession } from '../lib/session.js';
import { showToast } from '../lib/toast.js';

const ROLES = ['viewer', 'admin'];
const same = (a, b) => a.length === b.length && a.every((x) => b.includes(x));

function CreateUser({ onCreated }) {
  const [f, setF] = useState({ username: '', password: '', role: 'viewer' });
  const [invalid, setInvalid] = useState('');
  const [busy, setBusy] = useState(false);
  const put = (k) => (e) => setF({ ...f, [k]: e.currentTarget.value });
  const submit = async (e) => {
    e.preventDefault();
    if (!f.username.trim() || !f.password) {
      setInvalid('A user name and a password are required.');
      return;
    }
    setInvalid('');
    setBusy(true);
    try {
      const u = await apiPost('/api/users', { username: f.username.trim(), password: f.password, role: f.role });
      showToast(`User "${u.username}" created`, 'ok');
      setF({ username: '', password: '', role: 'viewer' });
      await onCreated();
    } catch (err) {
      showToast(errorText(err), 'error');
    }
    setBusy(false);
  };
  return html`<form class="card create-user" onSubmit=${submit}>
    <h2>New user</h2>
    <div class="row">
      <div class="field" style="flex:2 1 160px"><label for="nu-name">User name</label>
        <input id="nu-name" type="text" autocomplete="off" value=${f.username} onInput=${put('username')} /></div>
      <div class="field" style="flex:2 1 160px"><label for="nu-pass">Password</label>
        <input id="nu-pass" type="password" autocomplete="new-password" value=${f.password} onInput=${put('password')} /></div>
      <div class="field" style="flex:1 1 100px"><label for="nu-role">Role</label>
        <select id="nu-role" value=${f.role} onChange=${put('role')}>${ROLES.map((r) => html`<option value=${r}>${r}</option>`)}</select></div>
      <div class="field"><button class="btn primary" type="submit" disabled=${busy}>Create</button></div>
    </div>
    ${invalid ? html`<div class="err">${invalid}</div>` : null}
  </form>`;
}

function UserCard({ user, cameras, self, reload }) {
  const [pass, setPass] = useState('');
  const [cams, setCams] = useState(user.cameras);
  useEffect(() => setCams(user.cameras), [user.cameras.join('\n')]);
  const act = async (fn, ok) => {
    try {
      await fn();
      showToast(ok, 'ok');
      await reload();
      return true;
    } catch (err) {
      showToast(errorText(err), 'error');
      await reload();
      return false;
    }
  };
  const setRole = (role) => act(() => apiPut(`/api/users/${user.id}`, { role }), 'Role updated');
  const reset = async (e) => {
    e.preventDefault();
    if (pass && (await act(() => apiPut(`/api/users/${user.id}`, { password: pass }), 'Password reset'))) setPass('');
  };
  const saveCams = () => act(() => apiPut(`/api/users/${user.id}/cameras`, { cameras: cams }), 'Camera access updated');
  const remove = () => {
    if (!confirm(`Delete user "${user.username}"? This also removes their sessions and tokens.`)) return;
    act(() => apiDelete(`/api/users/${user.id}`), 'User deleted');
  };
  const toggle = (id) => setCams(cams.includes(id) ? cams.filter((c) => c !== id) : [...cams, id]);

  return html`<div class="card user-card" data-user=${user.username}>
    <div class="head">
      <span class="name">${user.username}</span>
      <span class=${'badge ' + user.role}>${user.role}</span>
      ${self ? html`<span class="muted">(you)</span>` : null}
      <span style="flex:1"></span>
      <button class="btn small danger" onClick=${remove} disabled=${self}>Delete</button>
    </div>
    <div class="parts">
      <div>
        <div class="field"><label>Role</label>
          <select class="role" value=${user.role} disabled=${self} onChange=${(e) => setRole(e.currentTarget.value)}>
            ${ROLES.map((r) => html`<option value=${r}>${r}</option>`)}</select></div>
        <form class="field" onSubmit=${reset}><label>New password</label>
          <div class="row" style="flex-wrap:nowrap">
            <input class="password" type="password" autocomplete="new-password" style="flex:1" value=${pass}
              onInput=${(e) => setPass(e.currentTarget.value)} />
            <button class="btn" type="submit" disabled=${!pass}>Reset password</button>
          </div></form>
      </div>
      <div class="field"><label>Cameras ${user.role === 'admin' ? '(administrators see every camera)' : '(none ticked: every camera)'}</label>
        <div class="cams">${cameras.map((c) => html`<label key=${c.ID}>
          <input type="checkbox" value=${c.ID} checked=${cams.includes(c.ID)} onChange=${() => toggle(c.ID)} />${c.Name || c.ID}</label>`)}</div>
        <div class="row end"><button class="btn save-cams" disabled=${same(cams, user.cameras)} onClick=${saveCams}>Save cameras</button></div>
      </div>
    </div>
  </div>`;
}

export function Users() {
  const s = useSession();
  const [data, setData] = useState(null);
  const load = () => Promise.all([apiGet('/api/users'), apiGet('/api/cameras')]).then(
    ([users, cameras]) => setData({ users, cameras }),
    (err) => showToast(errorText(err), 'error'),
  );
  useEffect(() => {
    if (s.authEnabled) load();
  }, []);
  if (!s.authEnabled) {
    return html`<div class="page"><h1>Users</h1><div class="card">This recorder runs without accounts.
      Turn on <code>auth.enabled</code> in the configuration file to manage users.</div></div>`;
  }
  const me = s.identity && s.identity.user_id;
  return html`<div class="page" data-view="users">
    <h1>Users</h1>
    <${CreateUser} onCreated=${load} />
    ${data === null ? html`<p class="muted">loading…</p>` : data.users.map((u) => html`<${UserCard} key=${u.id}
      user=${u} cameras=${data.cameras} self=${u.id === me} reload=${load} />`)}
  </div>`;
}
