// Search across every drive, connected or on the shelf: results come as the user types in the
// field of the top bar, each with its drive, where that drive is, how many drives hold the file
// and its folder; choosing one opens the drive's page at that folder. Address: #search?q=text
import { $, api, bytes, go, h, href, longList, plural } from '../shared.js';
import { copiesBadge, isConnected } from '../drives.js';

const DEBOUNCE_MS = 220;
let box = null;
let info = null;
let results = null; // longList
let resultsEl = null;
let timer = null;
let serial = 0;
let shown = false;

const folderOf = (path) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');

function when(t) {
  return t ? new Date(t * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' }) : '';
}

function resultRow(r) {
  const folder = folderOf(r.path);
  const online = isConnected(r);
  const place = online ? h('span', { class: 'chip ok', text: 'connected' })
    : h('span', { class: 'chip shelf', text: r.location ? `on the shelf: ${r.location}` : 'not connected' });
  return h('a', { class: 'result', href: href('drive', [r.drive_id], { folder }), 'data-drive': r.drive_id, title: r.path },
    h('div', { class: 'entry-name' }, r.name,
      h('div', { class: 'entry-sub', text: `${folder || '(top of the drive)'} · ${bytes(r.size)}${r.mtime ? ' · ' + when(r.mtime) : ''}` })),
    h('div', { class: 'entry-name' }, h('span', { text: r.drive_label || r.drive_id }), h('div', {}, place)),
    h('span', { class: 'entry-copies' }, copiesBadge(r.copies)));
}

async function run(q) {
  const mine = ++serial;
  const text = q.trim();
  if (text.length < 2) {
    info.textContent = text ? 'Type at least two letters.' : 'Type a file or folder name to find it on every drive.';
    results.set([]);
    return;
  }
  info.textContent = 'Searching…';
  try {
    const list = await api('/api/search?q=' + encodeURIComponent(text));
    if (mine !== serial) return;
    const shelf = list.filter((r) => !isConnected(r)).length;
    info.textContent = list.length
      ? `${plural(list.length, 'file')}${list.length >= 300 ? ' (the first 300)' : ''}${shelf ? ` · ${shelf} on drives not connected` : ''}`
      : `Nothing called “${text}” on any drive.`;
    resultsEl.scrollTop = 0;
    results.set(list);
  } catch (e) {
    if (mine === serial) info.textContent = e.message;
  }
}

// Typing anywhere in the field: the results screen opens, and follows the text.
function typed() {
  clearTimeout(timer);
  timer = setTimeout(() => {
    const q = box.value;
    if (!shown) return go('search', [], { q });
    history.replaceState(null, '', href('search', [], { q }));
    run(q);
  }, DEBOUNCE_MS);
}

export default {
  name: 'search',
  tab: 'catalogue',
  mount(el) {
    box = $('search-box');
    box.addEventListener('input', typed);
    box.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        clearTimeout(timer);
        if (!shown) go('search', [], { q: box.value });
        else run(box.value);
      }
    });
    info = h('div', { class: 'muted', id: 'search-info', role: 'status' });
    resultsEl = h('div', { class: 'results', id: 'search-results' });
    el.replaceChildren(
      h('section', { class: 'block' }, h('div', { class: 'block-head' }, h('h2', { text: 'Search' }), info), resultsEl));
    results = longList(resultsEl, { rowHeight: 60, render: resultRow });
  },
  show(route) {
    shown = true;
    const q = route.query.q || '';
    if (box.value !== q && document.activeElement !== box) box.value = q;
    run(q);
  },
  hide() {
    shown = false;
  },
};
