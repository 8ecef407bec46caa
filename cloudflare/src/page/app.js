// The phones' page: sign in, search the studio's files, see what is plugged in where, and walk a
// drive's folders. Every text from the service goes in through textContent.
'use strict';

const TOKEN_KEY = 'corvida-token';
const $ = (id) => document.getElementById(id);
let searchNext = null;
let folderState = null;

function token() {
  return localStorage.getItem(TOKEN_KEY) || '';
}

async function api(method, path, body) {
  const headers = { 'content-type': 'application/json' };
  if (token()) headers.authorization = `Bearer ${token()}`;
  const res = await fetch(path, { method, headers, body: body ? JSON.stringify(body) : undefined });
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (res.status === 401 && token()) {
    localStorage.removeItem(TOKEN_KEY);
    show('signin');
  }
  if (!res.ok) throw new Error((data && data.error) || `The service answered ${res.status}.`);
  return data;
}

function say(text, error = false) {
  const m = $('message');
  m.textContent = text || '';
  m.hidden = !text;
  m.classList.toggle('error', error);
}

function show(view) {
  for (const id of ['signin', 'reset', 'app']) $(id).hidden = id !== view;
  $('signout').hidden = view !== 'app';
  if (view !== 'app') $('studio').textContent = '';
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}

function item(title, sub, badge, on) {
  const li = el('li');
  const t = el('div', 'title', title);
  if (badge) t.append(el('span', on ? 'badge on' : 'badge', badge));
  li.append(t);
  for (const line of [].concat(sub || [])) if (line) li.append(el('div', 'sub', line));
  return li;
}

function size(n) {
  if (!n) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) {
    n /= 1000;
    i++;
  }
  return `${n.toFixed(n < 10 && i ? 1 : 0)} ${units[i]}`;
}

function date(secs) {
  return secs ? new Date(secs * 1000).toLocaleDateString() : '';
}

function where(r) {
  if (!r.mounted_on) return 'on the shelf';
  return `plugged into ${r.mounted_on.name || r.mounted_on.id}${r.connected ? '' : ' (computer offline)'}`;
}

// ---- Search

async function runSearch(more) {
  const q = $('q').value.trim();
  if (q.length < 2) {
    $('search-note').textContent = 'Type at least 2 characters.';
    return;
  }
  const params = new URLSearchParams({ q });
  if (more && searchNext) params.set('after', searchNext);
  if (!more) {
    $('results').replaceChildren();
    $('search-note').textContent = 'Searching…';
  }
  try {
    const page = await api('GET', `/api/agent/search?${params}`);
    for (const r of page.results) {
      $('results').append(
        item(r.name, [`${r.drive_name || r.drive_id} · ${r.folder || '(top)'}`, `${size(r.size)} · ${date(r.mtime)} · ${where(r)}`],
          r.connected ? 'plugged in' : null, true),
      );
    }
    searchNext = page.next;
    $('more').hidden = !page.next;
    const n = $('results').children.length;
    $('search-note').textContent = n ? `${n} file${n === 1 ? '' : 's'}${page.next ? ' so far' : ''}` : page.next ? 'Nothing yet; look further.' : 'No file names hold that.';
  } catch (e) {
    $('search-note').textContent = e.message;
  }
}

// ---- What is plugged in where

async function loadLive() {
  const live = await api('GET', '/api/agent/live');
  $('studio').textContent = live.studio.name || '';
  const byId = new Map(live.drives.map((d) => [d.id, d]));
  const comps = $('computers');
  comps.replaceChildren();
  if (!live.computers.length) comps.append(item('No computer has sent anything yet.'));
  for (const c of live.computers) {
    const drives = c.drives.map((id) => byId.get(id)).filter(Boolean);
    const lines = drives.length ? drives.map((d) => `${d.name} · ${size(d.used_bytes)} of ${size(d.total_bytes)}`) : ['nothing plugged in'];
    comps.append(item(c.name || c.id, lines, c.online ? 'online' : 'offline', c.online));
  }
  const jobs = $('jobs');
  jobs.replaceChildren();
  if (!live.jobs.length) jobs.append(item('No copies today.'));
  for (const j of live.jobs) {
    const pct = j.total_bytes ? Math.floor((100 * j.done_bytes) / j.total_bytes) : 0;
    jobs.append(item(j.title || j.id, [`${j.machine.name || ''} · ${j.status}${j.active ? ` · ${pct}%` : ''}`, j.error], j.verified ? 'verified' : null, true));
  }
  const events = $('events');
  events.replaceChildren();
  for (const e of live.events.slice(0, 20)) events.append(item(e.message, `${e.machine || ''} · ${e.at ? new Date(e.at).toLocaleString() : ''}`));
  return live;
}

// ---- Drives and their folders

async function loadDrives() {
  const live = await api('GET', '/api/agent/live');
  const list = $('drive-list');
  list.replaceChildren();
  $('browser').hidden = true;
  list.hidden = false;
  for (const d of live.drives) {
    const li = item(d.name, [`${(d.file_count || 0).toLocaleString()} files · ${size(d.used_bytes)}`, where(d), d.location], d.connected ? 'plugged in' : null, true);
    li.classList.add('click');
    li.addEventListener('click', () => openFolder(d, ''));
    list.append(li);
  }
  if (!live.drives.length) list.append(item('No drives yet.'));
}

async function openFolder(drive, path, after) {
  const params = new URLSearchParams({ d: drive.id, path });
  if (after) params.set('after', after);
  const f = await api('GET', `/api/agent/folder?${params}`);
  folderState = { drive, path, next: f.next };
  $('drive-list').hidden = true;
  $('browser').hidden = false;
  const crumbs = $('crumbs');
  crumbs.replaceChildren();
  const back = el('button', null, 'Drives');
  back.type = 'button';
  back.addEventListener('click', () => loadDrives());
  crumbs.append(back, ' / ');
  const top = el('button', null, drive.name);
  top.type = 'button';
  top.addEventListener('click', () => openFolder(drive, ''));
  crumbs.append(top);
  let acc = '';
  for (const part of path ? path.split('/') : []) {
    acc = acc ? `${acc}/${part}` : part;
    const target = acc;
    const b = el('button', null, part);
    b.type = 'button';
    b.addEventListener('click', () => openFolder(drive, target));
    crumbs.append(' / ', b);
  }
  const entries = $('entries');
  if (!after) entries.replaceChildren();
  if (!after) {
    for (const sub of f.folders) {
      const li = item(`${sub.name}/`, `${sub.files.toLocaleString()} files · ${size(sub.bytes)}`);
      li.classList.add('click');
      li.addEventListener('click', () => openFolder(drive, sub.path));
      entries.append(li);
    }
  }
  for (const file of f.files) entries.append(item(file.name, `${size(file.size)} · ${date(file.mtime)}`));
  if (!entries.children.length) entries.append(item('This folder is empty.'));
  $('more-files').hidden = !f.next;
}

// ---- Wiring

function tab(name) {
  for (const b of document.querySelectorAll('.tab')) b.classList.toggle('active', b.dataset.tab === name);
  for (const t of ['search', 'live', 'drives']) $(`tab-${t}`).hidden = t !== name;
  say('');
  const load = name === 'live' ? loadLive : name === 'drives' ? loadDrives : null;
  if (load) load().catch((e) => say(e.message, true));
}

async function start() {
  const reset = /^#reset=([A-Za-z0-9_-]+)$/.exec(location.hash);
  if (reset) {
    show('reset');
    $('reset-form').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      try {
        const r = await api('POST', '/api/password/reset', { token: reset[1], password: $('new-password').value });
        history.replaceState(null, '', '/');
        show('signin');
        say(r.message);
      } catch (e) {
        say(e.message, true);
      }
    });
    return;
  }
  if (!token()) return show('signin');
  show('app');
  try {
    await loadLive();
  } catch (e) {
    say(e.message, true);
  }
}

document.addEventListener('DOMContentLoaded', () => {
  $('signin-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    say('');
    try {
      const r = await api('POST', '/api/web/login', { email: $('email').value, password: $('password').value });
      localStorage.setItem(TOKEN_KEY, r.token);
      $('password').value = '';
      show('app');
      $('studio').textContent = r.team.name || '';
      $('q').focus();
    } catch (e) {
      say(e.message, true);
    }
  });
  $('forgot').addEventListener('click', async () => {
    try {
      const r = await api('POST', '/api/password/forgot', { email: $('email').value });
      say(r.message);
    } catch (e) {
      say(e.message, true);
    }
  });
  $('signout').addEventListener('click', async () => {
    try {
      await api('POST', '/api/web/logout');
    } catch {
      // signed out here whatever the service says
    }
    localStorage.removeItem(TOKEN_KEY);
    show('signin');
  });
  $('search-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    runSearch(false);
  });
  $('more').addEventListener('click', () => runSearch(true));
  $('more-files').addEventListener('click', () => {
    if (folderState && folderState.next) openFolder(folderState.drive, folderState.path, folderState.next).catch((e) => say(e.message, true));
  });
  for (const b of document.querySelectorAll('.tab')) b.addEventListener('click', () => tab(b.dataset.tab));
  start();
});
