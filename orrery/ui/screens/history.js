// History: past copies with their files, the activity feed, and every deletion with how it went
// and where the files went. Address: #history, #history/activity, #history/deletions.
import { ago, api, baseName, button, bytes, count, h, href, longList, plural } from '../shared.js';
import { historyRow } from '../jobs.js';
import { drivesById } from '../drives.js';

const PARTS = [
  ['copies', 'Copies'],
  ['activity', 'Activity'],
  ['deletions', 'Deletions'],
];

let tabs = null;
let panes = {};
let lists = {};
let infos = {};
let part = 'copies';
let shown = false;
let lastSig = '';
let timer = null;
// The feed and the deletions are read again this often while they show.
const REFRESH_MS = 4000;

// How a deletion went, in words, and where the files went when that is known.
const HOW = {
  trash: 'Moved to the Trash',
  moved: 'Moved to another drive',
  permanent: 'Deleted for good',
  missing: 'Missing from the drive',
};

function how(d) {
  let text = HOW[d.how] || d.how || '—';
  if (d.how === 'moved' && d.moved_to) text = `Moved to ${d.moved_to}`;
  if (d.how === 'trash' && d.restored_at) text = 'Put back from the Trash';
  else if (d.how === 'trash' && d.emptied_at) text = 'Trash emptied: gone for good';
  return text;
}

function deletionRow(d) {
  const where = d.how === 'trash' && d.trash_path ? `in the Trash: ${d.trash_path}` : null;
  const tone = d.how === 'permanent' || (d.how === 'trash' && d.emptied_at) ? 'bad'
    : d.how === 'missing' ? 'warn' : d.how === 'moved' || d.restored_at ? 'ok' : '';
  const what = d.item === 'folder' ? `folder · ${plural(d.files, 'file')}` : d.item === 'files' ? plural(d.files, 'file') : 'file';
  return h('div', { class: 'feed-row deletion', 'data-how': d.how || '' },
    h('span', { class: 'when', text: ago(d.at) || d.at || '' }),
    h('div', { class: 'entry-name' }, d.name || '—',
      h('div', { class: 'entry-sub', text: [d.drive_label || d.drive_id || 'a removed drive', d.folder || '(top)', what, bytes(d.bytes), where]
        .filter(Boolean).join(' · ') })),
    h('span', { class: 'chip ' + tone, text: how(d) }));
}

function eventRow(e, drives) {
  const d = e.drive_id ? drives.get(e.drive_id) : null;
  const facts = [d ? d.label || d.volume_name : null, e.count ? plural(e.count, 'file') : null, e.bytes ? bytes(e.bytes) : null]
    .filter(Boolean).join(' · ');
  return h('div', { class: 'feed-row event', 'data-kind': e.kind || '' },
    h('span', { class: 'when', text: ago(e.at) || e.at || '' }),
    h('div', { class: 'entry-name', title: e.message || '' }, e.message || e.kind,
      facts ? h('div', { class: 'entry-sub', text: facts }) : null),
    h('span', { class: 'chip', text: (e.kind || '').replace(/_/g, ' ') }));
}

// One file a copy wrote (or found already there) at one destination.
function itemRow(it) {
  const tone = it.status === 'verified' ? 'ok' : it.status === 'failed' ? 'bad' : '';
  return h('div', { class: 'item-row', 'data-status': it.status || '', title: `${it.src || ''} → ${it.dest || ''}` },
    h('span', { class: 'entry-name', text: baseName(it.src) }),
    h('span', { class: 'entry-sub', text: it.error || it.dest || '' }),
    h('span', { class: 'entry-num', text: bytes(it.size) }),
    h('span', { class: 'chip ' + tone, text: it.status || '—' }));
}

// A copy's row with a button that lists every file it wrote, drawn a window at a time.
function withFiles(row, j) {
  const box = h('div', { class: 'job-files', hidden: true });
  let list = null;
  const actions = row.querySelector('.job-actions');
  if (!actions || j.mode === 'detected') return row;
  actions.prepend(button('Files', 'small ghost', async (ev) => {
    const b = ev.currentTarget;
    if (!box.hidden) {
      box.hidden = true;
      b.classList.remove('on');
      return;
    }
    b.classList.add('on');
    box.hidden = false;
    if (!list) list = longList(box, { rowHeight: 34, render: itemRow });
    try {
      const items = await api(`/api/job/${encodeURIComponent(j.id)}/items`);
      list.set(items);
      if (!items.length) box.hidden = true;
      b.textContent = `Files (${count(items.length)})`;
    } catch (e) {
      b.textContent = 'Files can’t be listed';
    }
  }, { 'data-action': 'files' }));
  row.append(box);
  return row;
}

async function load() {
  const mine = part;
  clearTimeout(timer);
  if (shown && mine !== 'copies') timer = setTimeout(load, REFRESH_MS);
  try {
    if (mine === 'copies') {
      const jobs = await api('/api/jobs?limit=100');
      infos.copies.textContent = jobs.length ? plural(jobs.length, 'copy', 'copies') : 'No copies yet.';
      panes.copies.list.replaceChildren(...jobs.map((j) => withFiles(historyRow(j, false, load), j)));
    } else if (mine === 'activity') {
      const [events, drives] = await Promise.all([api('/api/events?limit=2000'), drivesById().catch(() => new Map())]);
      infos.activity.textContent = events.length ? `${plural(events.length, 'event')}, newest first` : 'Nothing has happened yet.';
      lists.activity.set(events.map((e) => [e, drives]));
    } else {
      const dels = await api('/api/deletions?limit=2000');
      const files = dels.reduce((n, d) => n + Number(d.files || 0), 0);
      infos.deletions.textContent = dels.length ? `${plural(dels.length, 'record')} · ${plural(files, 'file')}, newest first`
        : 'Nothing has been deleted from a watched drive.';
      lists.deletions.set(dels);
    }
  } catch (e) {
    infos[mine].textContent = e.message;
  }
}

export default {
  name: 'history',
  mount(el) {
    tabs = h('nav', { class: 'sub-tabs', 'aria-label': 'History' },
      ...PARTS.map(([key, title]) => h('a', { href: href('history', key === 'copies' ? [] : [key]), 'data-part': key, text: title })));
    const sections = PARTS.map(([key, title]) => {
      infos[key] = h('span', { class: 'muted', id: `history-${key}-info` });
      const body = h('div', { class: key === 'copies' ? 'stack' : 'feed', id: `history-${key}` });
      const section = h('section', { class: 'block', 'data-part': key, hidden: true },
        h('div', { class: 'block-head' }, h('h2', { text: title }), infos[key]), body);
      panes[key] = { section, list: body };
      return section;
    });
    el.replaceChildren(tabs, ...sections);
    lists.activity = longList(panes.activity.list, { rowHeight: 56, render: ([e, drives]) => eventRow(e, drives) });
    lists.deletions = longList(panes.deletions.list, { rowHeight: 56, render: deletionRow });
  },
  show(route) {
    shown = true;
    part = PARTS.some(([k]) => k === route.args[0]) ? route.args[0] : 'copies';
    for (const a of tabs.children) a.classList.toggle('active', a.dataset.part === part);
    for (const [key, p] of Object.entries(panes)) p.section.hidden = key !== part;
    load();
  },
  hide() {
    shown = false;
    clearTimeout(timer);
  },
  status(st) {
    // New events come with every change the status tells of; the open part follows them.
    const sig = JSON.stringify([(st.volumes || []).map((v) => [v.id, v.file_count]), (st.active || []).length, st.bursts]);
    if (sig !== lastSig) {
      lastSig = sig;
      if (shown) load();
    }
  },
};
