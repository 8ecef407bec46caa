// The studio account. Signed out: sign in, create a studio, join one with a code, or ask for a
// new password, each with the service's address. Signed in: the studio, this computer's e-mail,
// the connection check, signing out, and the QR code that takes the studio's phones to the cloud.
import { api, button, h, rows, say, toast } from '../shared.js';
import { drawCanvas, encode } from '../qr.js';

let root = null;
let mode = 'signin';
let busy = false;

const FORMS = {
  signin: { title: 'Sign in', fields: ['email', 'password'], go: 'Sign in' },
  signup: { title: 'Create a studio', fields: ['studio', 'name', 'email', 'password'], go: 'Create studio' },
  join: { title: 'Join a studio', fields: ['code', 'name', 'email', 'password'], go: 'Join studio' },
  forgot: { title: 'Forgot password', fields: ['email'], go: 'Send reset link' },
};
const LABELS = {
  url: ['Cloud address', 'text', 'https://studio.example.workers.dev'],
  studio: ['Studio name', 'text', 'Fox & Finch Weddings'],
  name: ['Your name', 'text', ''],
  code: ['Invite code', 'text', 'ABCD-EFGH-JKLM'],
  email: ['E-mail', 'email', 'you@studio.com'],
  password: ['Password', 'password', ''],
};

function field(key, value) {
  const [label, type, placeholder] = LABELS[key];
  const input = h('input', {
    type, name: key, id: `account-${key}`, placeholder, spellcheck: 'false',
    autocomplete: key === 'password' ? (mode === 'signin' ? 'current-password' : 'new-password') : key === 'email' ? 'email' : 'off',
  });
  if (value) input.value = value;
  return h('label', { class: 'field wide' }, h('span', { class: 'field-label', text: label }), input);
}

function signedOut(acc) {
  const form = FORMS[mode];
  const tabs = h('div', { class: 'segmented', role: 'tablist' },
    ...Object.entries(FORMS).map(([key, f]) =>
      button(f.title, key === mode ? 'small on' : 'small ghost', () => {
        mode = key;
        draw(acc);
      }, { role: 'tab', 'aria-selected': String(key === mode), 'data-mode': key })));
  const msg = h('span', { class: 'form-msg', id: 'account-msg', role: 'status' });
  const grid = h('div', { class: 'form-grid' },
    field('url', acc.url), ...form.fields.map((k) => field(k, k === 'email' ? acc.email : '')));
  const go = button(form.go, 'primary', async () => {
    if (busy) return;
    const body = {};
    for (const input of grid.querySelectorAll('input')) body[input.name] = input.value;
    busy = true;
    go.disabled = true;
    say(msg, 'Asking the studio’s cloud…');
    try {
      const answer = await api(`/api/account/${mode}`, body);
      if (mode === 'forgot') {
        say(msg, answer.message || 'Asked. Look in your e-mail for the link.', answer.mail === false ? 'bad' : 'ok');
      } else {
        toast(`Signed in to ${(answer.team && answer.team.name) || 'the studio'}.`, 'ok');
        mode = 'signin'; // what a signed-out computer most often needs next
        await refresh();
        return;
      }
    } catch (e) {
      say(msg, e.message, 'bad');
    } finally {
      busy = false;
      go.disabled = false;
    }
  }, { id: 'account-go' });
  grid.addEventListener('keydown', (e) => e.key === 'Enter' && go.click());
  return h('section', { class: 'panel account-panel', id: 'account-signed-out' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Studio cloud account' }),
      h('span', { class: 'chip', text: acc.needs_url ? 'No cloud address yet' : 'Signed out' })),
    h('p', { class: 'muted', text: 'Sign this computer in to send its catalogue to the studio’s cloud, where the other computers and the phones read it.' }),
    tabs, grid, h('div', { class: 'form-foot' }, msg, go));
}

function qrBox(url) {
  const canvas = h('canvas', { class: 'qr', id: 'phones-qr', role: 'img', 'aria-label': `QR code of ${url}` });
  try {
    drawCanvas(canvas, encode(url), { scale: 6, border: 4 });
  } catch (e) {
    return h('p', { class: 'error-text', text: `No QR code: ${e.message}` });
  }
  return h('div', { class: 'qr-box' }, canvas,
    h('div', {}, h('div', { class: 'qr-title', text: 'The studio’s phones' }),
      h('p', { class: 'muted', text: 'Point a phone’s camera here to open the studio’s cloud and sign in there.' }),
      h('code', { class: 'mono', id: 'phones-url', text: url })));
}

function signedIn(acc) {
  const team = acc.team || {};
  const msg = h('span', { class: 'form-msg', id: 'account-msg', role: 'status' });
  const check = button('Check connection', 'ghost', async () => {
    say(msg, 'Checking…');
    try {
      const r = await api('/api/cloud/test', {});
      say(msg, r.message, r.ok ? 'ok' : 'bad');
    } catch (e) {
      say(msg, e.message, 'bad');
    }
  }, { id: 'account-check' });
  const out = button('Sign out', 'danger', async () => {
    try {
      await api('/api/account/signout', {});
      toast('Signed out. This computer works on its own until it signs in again.', 'ok');
      await refresh();
    } catch (e) {
      say(msg, e.message, 'bad');
    }
  }, { id: 'account-signout' });
  // The studio record is the service's: its fields are shown as they come.
  const facts = [['Studio', team.name || team.id], ['Your role', team.role], ['Signed in as', acc.email],
    ['Invite code', team.invite_code], ['People', team.members], ['Computers', team.computers], ['Cloud address', acc.url]];
  return h('section', { class: 'panel account-panel', id: 'account-signed-in' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Studio cloud account' }), h('span', { class: 'chip ok', text: 'Signed in' })),
    rows(facts.map(([k, v]) => [k, v === undefined || v === null ? null : String(v)])),
    h('div', { class: 'form-foot' }, msg, h('div', { class: 'path-row' }, check, out)),
    acc.url ? qrBox(acc.url) : null);
}

function draw(acc) {
  if (!root) return;
  root.replaceChildren(
    h('div', { class: 'block-head' }, h('h2', { text: 'Account' }),
      acc.signed_in ? h('a', { class: 'button ghost small', href: '#studio', text: 'The studio →' }) : null),
    acc.signed_in ? signedIn(acc) : signedOut(acc));
}

async function refresh() {
  try {
    draw(await api('/api/account'));
  } catch (e) {
    root.replaceChildren(h('p', { class: 'error-text', text: e.message }));
  }
}

export default {
  name: 'account',
  mount(el) {
    root = el;
  },
  show() {
    refresh();
  },
};
