// The frame around every view but the login: header (menu button on narrow
// screens, title, status, codec and build pills, the user) and sidebar.
import { useEffect, useState } from 'preact/hooks';
import { apiGet } from '../lib/api.js';
import { hevcLevel } from '../lib/codec.js';
import { html } from '../lib/html.js';
import { logout, useSession } from '../lib/session.js';
import { useStatus } from '../lib/status.js';
import { Nav } from './Nav.js';

const two = (n) => String(n).padStart(2, '0');

// "abc1234", "*" when built from modified sources, " MMDD-HHMM" local build time.
export function buildText(v) {
  let s = (v.revision || 'unknown').slice(0, 7);
  if (v.modified) s += '*';
  if (v.built_ms > 0) {
    const d = new Date(v.built_ms);
    s += ` ${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}`;
  }
  return s;
}

let versionPromise = null;

function useBuild() {
  const [text, setText] = useState('');
  const [title, setTitle] = useState('');
  useEffect(() => {
    versionPromise = versionPromise || apiGet('/api/version');
    versionPromise.then((v) => {
      setText(buildText(v));
      setTitle(`ovixd ${v.version}`);
    }, () => {
      versionPromise = null;
    });
  }, []);
  return [text, title];
}

function User({ session }) {
  const id = session.identity;
  if (id) {
    return html`<span class="user">
      <span class="uname">${id.username}</span>
      <span class=${'badge ' + id.role}>${id.role}</span>
      <button class="btn small" onClick=${logout}>Log out</button>
    </span>`;
  }
  if (session.authEnabled) return html`<span class="user"><a class="btn small" href="#/login">Log in</a></span>`;
  return html`<span class="user"><span class="pill noauth">no auth</span></span>`;
}

export function Shell({ path, children }) {
  const session = useSession();
  const status = useStatus();
  const [open, setOpen] = useState(false);
  const [build, buildTitle] = useBuild();
  const level = hevcLevel();
  const close = () => setOpen(false);
  return html`
    <header class="hdr">
      <button class="menu" aria-label="Menu" aria-expanded=${open} onClick=${() => setOpen(!open)}>☰</button>
      <span class="title">ovixd</span>
      ${status.text ? html`<span class=${'pill status ' + status.kind} title=${status.text}>${status.text}</span>` : null}
      <span class="pill codec" title="HEVC through Media Source Extensions">${level ? `HEVC: L${level}` : 'no HEVC'}</span>
      ${build ? html`<span class="pill build" title=${buildTitle}>${build}</span>` : null}
      <span class="grow"></span>
      <${User} session=${session} />
    </header>
    <div class="layout">
      <${Nav} path=${path} open=${open} onClose=${close} session=${session} />
      <div class=${'backdrop' + (open ? ' open' : '')} onClick=${close}></div>
      <main class="content">${children}</main>
    </div>`;
}
