// The folder picker: the dialog of index.html over /api/browse, from the connected drives and
// this computer's folders down. pickFolder(title) resolves with the chosen folder, or null.
import { $, api, h, icon, plural } from './shared.js';

const picker = { resolve: null, path: '', last: '', ready: false };

function parentOf(path) {
  const p = path.replace(/\/+$/, '');
  const i = p.lastIndexOf('/');
  return i < 0 ? '' : i === 0 ? '/' : p.slice(0, i);
}

function setUp() {
  picker.ready = true;
  $('picker-up').addEventListener('click', () => browseTo(parentOf(picker.path)));
  $('picker-cancel').addEventListener('click', () => closePicker(null));
  $('picker-close').addEventListener('click', () => closePicker(null));
  $('picker-choose').addEventListener('click', () => {
    picker.last = picker.path;
    closePicker(picker.path);
  });
  $('picker').addEventListener('close', () => closePicker(null));
}

export function pickFolder(title) {
  if (!picker.ready) setUp();
  $('picker-title').textContent = title;
  return new Promise((resolve) => {
    picker.resolve = resolve;
    $('picker').showModal();
    browseTo(picker.last);
  });
}

function closePicker(result) {
  const resolve = picker.resolve;
  picker.resolve = null;
  if ($('picker').open) $('picker').close();
  if (resolve) resolve(result);
}

async function browseTo(path) {
  picker.path = path;
  const list = $('picker-list');
  $('picker-where').replaceChildren(h('bdi', { dir: 'ltr', text: path || 'Drives and folders' }));
  $('picker-up').disabled = !path;
  $('picker-choose').disabled = true;
  $('picker-info').textContent = '';
  list.replaceChildren(h('div', { class: 'picker-empty muted', text: 'Loading…' }));
  let b;
  try {
    b = await api('/api/browse?path=' + encodeURIComponent(path));
  } catch (e) {
    if (picker.path !== path) return;
    if (path && e.message === 'Not a folder') {
      browseTo(''); // gone since last time: back to the start
      return;
    }
    list.replaceChildren(h('div', { class: 'picker-empty error-text', text: e.message }));
    return;
  }
  if (picker.path !== path) return; // another folder was opened meanwhile
  $('picker-choose').disabled = !path;
  const rows = (b.dirs || []).map((d) => {
    const kind = d.kind === 'card' ? 'card' : d.kind === 'internal' ? 'internal' : d.kind ? 'drive' : 'folder';
    const row = h('button', { class: 'picker-row', type: 'button', role: 'option', title: d.path },
      icon(kind), h('span', { class: 'picker-name', text: d.name }),
      d.kind ? h('span', { class: 'muted mono picker-sub', text: d.path }) : null);
    row.addEventListener('click', () => browseTo(d.path));
    return row;
  });
  list.replaceChildren(...(rows.length ? rows : [h('div', { class: 'picker-empty muted', text: 'No folders in here.' })]));
  $('picker-info').textContent = path
    ? `${plural((b.dirs || []).length, 'folder')} · ${plural(b.files || 0, 'file')}`
    : 'Choose a drive or a folder to open it.';
}
