// A drive's page: its folders at a glance and a Finder-like view of one folder (breadcrumb,
// folders first, sizes, dates), each entry with how many drives hold it; a folder of photos or
// videos also shows their previews, loaded as they scroll into view; and the check of the copies
// jobs made on it: when it last passed, its findings, and a check started by hand. Address:
// #drive/<id>?folder=A/B
import { api, ago, bytes, count, displayName, go, h, href, icon, isMedia, longList, plural, say, thumbTile } from '../shared.js';
import { copiesBadge, driveWithPlace, drivesById, isConnected, scrubState, whereText } from '../drives.js';

let head = null;
let crumbs = null;
let info = null;
let entriesEl = null;
let entries = null; // longList of the folder's entries
let mediaBlock = null;
let media = null; // longList of previews
let foldersBlock = null;
let folders = null; // longList of the folder overview
let current = { id: null, folder: '' };
let checkBlock = null;
let checkSig = ''; // this drive's check as the status document last showed it
let serial = 0; // the latest load; older answers are dropped

const ROW = 52;

function when(t) {
  if (!t) return '—';
  return new Date(t * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
}

function join(folder, name) {
  return folder ? `${folder}/${name}` : name;
}

function breadcrumb(drive, folder) {
  const parts = folder ? folder.split('/') : [];
  const out = [h('a', { href: href('catalogue'), text: 'Catalogue' }), h('span', { class: 'sep', text: '›' })];
  if (!parts.length) out.push(h('span', { class: 'here', text: displayName(drive) }));
  else out.push(h('a', { href: href('drive', [drive.id]), text: displayName(drive) }));
  parts.forEach((p, i) => {
    out.push(h('span', { class: 'sep', text: '›' }));
    if (i === parts.length - 1) out.push(h('span', { class: 'here', text: p }));
    else out.push(h('a', { href: href('drive', [drive.id], { folder: parts.slice(0, i + 1).join('/') }), text: p }));
  });
  crumbs.replaceChildren(...out);
}

// Who else holds a folder completely, by name and place.
function holders(e, drives) {
  const names = (e.copy_drives || []).map((id) => driveWithPlace(drives.get(id), id));
  return names.length ? `also on ${names.join(', ')}` : null;
}

function entryRow(e, drives) {
  const d = current;
  const sub = e.is_folder
    ? [plural(e.files, 'file'), holders(e, drives)].filter(Boolean).join(' · ')
    : null;
  const attrs = { class: 'entry ' + (e.is_folder ? 'folder' : 'file'), 'data-name': e.name, title: e.name };
  const inner = [
    icon(e.is_folder ? 'folder' : 'file'),
    h('div', { class: 'entry-name' }, e.name, sub ? h('div', { class: 'entry-sub', text: sub }) : null),
    h('span', { class: 'entry-num', text: bytes(e.bytes) }),
    h('span', { class: 'entry-num', text: when(e.newest) }),
    h('span', { class: 'entry-copies' }, copiesBadge(e.copies, e.partial)),
  ];
  if (e.is_folder) return h('a', { ...attrs, href: href('drive', [d.id], { folder: join(d.folder, e.name) }) }, ...inner);
  return h('div', attrs, ...inner);
}

function folderRow(f) {
  return h('a', { class: 'folder-row', href: href('drive', [current.id], { folder: f.folder }), title: f.folder },
    h('span', { text: f.folder || '(top)' }),
    h('span', { class: 'entry-num', text: plural(f.files, 'file') }),
    h('span', { class: 'entry-num', text: bytes(f.bytes) }),
    h('span', { class: 'entry-num', text: when(f.newest) }));
}

// ---- The check of the copies on the drive

function lastCheckText(c) {
  if (!c) return 'Its copies have not been checked yet.';
  const found = [c.changed ? `${count(c.changed)} changed` : null, c.missing ? `${count(c.missing)} missing` : null,
    c.unreadable ? `${count(c.unreadable)} unreadable` : null].filter(Boolean);
  return `Last fully checked ${ago(c.verified_at)}: ${plural(c.copies, 'copy', 'copies')}` +
    (found.length ? `, ${found.join(', ')}.` : ', all as they were copied.');
}

// A short check can begin and end between two status polls: the page asks until it has ended.
function followCheck(drive, before, tries = 0) {
  setTimeout(async () => {
    if (current.id !== drive.id) return;
    let state = null;
    try {
      state = await api(`/api/drive/${encodeURIComponent(drive.id)}/scrub`);
    } catch (e) {
      /* the status poll goes on showing the check */
    }
    const ended = state && !state.progress && state.last_check && state.last_check.verified_at !== before;
    if (ended || tries >= 600) loadCheck(drive);
    else followCheck(drive, before, tries + 1);
  }, 1000);
}

async function loadCheck(drive) {
  const id = drive.id;
  const msg = h('span', { class: 'form-msg', role: 'status' });
  let state;
  try {
    state = await api(`/api/drive/${encodeURIComponent(id)}/scrub`);
  } catch (e) {
    checkBlock.replaceChildren(h('span', { class: 'error-text', text: e.message }));
    return;
  }
  if (current.id !== id) return;
  const start = isConnected(drive) && !state.progress
    ? h('button', { class: 'button small', type: 'button', 'data-action': 'scrub', text: 'Check copies now' })
    : null;
  if (start) {
    start.addEventListener('click', async () => {
      start.disabled = true;
      try {
        await api(`/api/drive/${encodeURIComponent(id)}/scrub`, {});
        say(msg, 'The check has begun: the copies are read back while nothing else needs the drive.', 'ok');
        followCheck(drive, state.last_check ? state.last_check.verified_at : null);
      } catch (e) {
        say(msg, e.message, 'bad');
        start.disabled = false;
      }
    });
  }
  const findings = (state.events || []).filter((e) => e.kind === 'scrub_problem');
  checkBlock.replaceChildren(...[
    h('div', { class: 'block-head' }, h('h2', { text: 'Copies on this drive' }),
      h('div', { class: 'toolbar' }, msg, start)),
    h('div', { class: 'muted', 'data-last-check': state.last_check ? state.last_check.verified_at : '', text: lastCheckText(state.last_check) }),
    scrubState(state.progress),
    findings.length
      ? h('ul', { class: 'check-findings' }, findings.slice(0, 50).map((e) =>
        h('li', { class: 'error-text' }, e.message, h('span', { class: 'muted', text: ` · ${ago(e.at)}` }))))
      : null].filter(Boolean));
}

async function load(id, folder) {
  const mine = ++serial;
  current = { id, folder };
  entriesEl.scrollTop = 0;
  info.replaceChildren(h('span', { class: 'muted', text: 'Loading…' }));
  let drives;
  try {
    drives = await drivesById();
    if (!drives.has(id)) drives = await drivesById(true);
  } catch (e) {
    drives = new Map();
  }
  if (mine !== serial) return;
  const drive = drives.get(id) || { id, volume_name: id };
  head.replaceChildren(
    icon('drive'),
    h('div', { class: 'drive-title' },
      h('div', { class: 'drive-name', text: displayName(drive) }),
      h('div', { class: 'drive-sub', text: [whereText(drive), drive.file_count !== undefined ? plural(drive.file_count, 'file') : null,
        drive.used_bytes ? bytes(drive.used_bytes) : null, drive.last_indexed ? `indexed ${ago(drive.last_indexed)}` : null]
        .filter(Boolean).join(' · ') })),
    h('span', { class: 'badge' + (isConnected(drive) ? ' ok' : ''), text: isConnected(drive) ? 'Connected' : 'On the shelf' }));
  breadcrumb(drive, folder);
  loadCheck(drive);

  const prefix = encodeURIComponent(folder);
  try {
    const [list, overview] = await Promise.all([
      api(`/api/drive/${encodeURIComponent(id)}/browse?prefix=${prefix}`),
      folder ? Promise.resolve(null) : api(`/api/drive/${encodeURIComponent(id)}/folders?depth=2`),
    ]);
    if (mine !== serial) return;
    const files = list.filter((e) => !e.is_folder);
    const single = list.filter((e) => e.copies <= 1).length;
    info.replaceChildren(list.length
      ? h('span', { class: 'muted' },
        [list.length - files.length ? plural(list.length - files.length, 'folder') : null,
          files.length ? plural(files.length, 'file') : null].filter(Boolean).join(' · '),
        single ? ` · ${count(single)} only on this drive` : '')
      : h('span', { class: 'muted', text: 'Nothing here: this folder holds no files the catalogue knows of.' }));
    entriesEl.hidden = !list.length;
    entries.set(list.map((e) => [e, drives]));

    const pictures = files.filter((e) => isMedia(e.name));
    mediaBlock.hidden = !pictures.length;
    media.set(pictures.map((e) => ({ name: e.name, size: e.bytes, drive: id, path: join(folder, e.name), title: e.name })));

    foldersBlock.hidden = !(overview && overview.length);
    if (overview) folders.set(overview);
  } catch (e) {
    if (mine !== serial) return;
    info.replaceChildren(h('span', { class: 'error-text', text: e.message }));
    entries.set([]);
  }
}

export default {
  name: 'drive',
  tab: 'catalogue',
  mount(el) {
    head = h('div', { class: 'drive-head page-head' });
    crumbs = h('nav', { class: 'crumbs', 'aria-label': 'Folder' });
    info = h('div', { class: 'entry-info' });
    entriesEl = h('div', { class: 'entries', id: 'entries' });
    const mediaEl = h('div', { class: 'media-grid' });
    mediaBlock = h('section', { class: 'block', id: 'drive-media', hidden: true },
      h('div', { class: 'block-head' }, h('h2', { text: 'Photos and videos' })), mediaEl);
    const foldersEl = h('div', { class: 'folder-list' });
    checkBlock = h('section', { class: 'block', id: 'drive-check' });
    foldersBlock = h('section', { class: 'block', id: 'drive-folders', hidden: true },
      h('div', { class: 'block-head' }, h('h2', { text: 'Folders' }), h('span', { class: 'muted', text: 'two levels down' })), foldersEl);
    el.replaceChildren(
      h('section', { class: 'block' }, head),
      h('section', { class: 'block' }, h('div', { class: 'block-head' }, crumbs), info, entriesEl),
      mediaBlock,
      checkBlock,
      foldersBlock);
    entries = longList(entriesEl, { rowHeight: ROW, render: ([e, drives]) => entryRow(e, drives) });
    media = longList(mediaEl, { rowHeight: 150, perRow: (w) => Math.max(2, Math.floor(w / 150)), render: (m) => thumbTile(m) });
    folders = longList(foldersEl, { rowHeight: 34, render: folderRow });
  },
  show(route) {
    const id = route.args[0];
    if (!id) return go('catalogue');
    const folder = String(route.query.folder || '').replace(/^\/+|\/+$/g, '');
    load(id, folder);
  },
  status(st, shown) {
    // The check under way moves on, or ends: this drive's part of the page is drawn again.
    if (!shown || !current.id) return;
    const vol = (st.volumes || []).find((v) => v.id === current.id) || (st.internal && st.internal.id === current.id ? st.internal : null);
    const sig = JSON.stringify(vol ? vol.scrub || null : null);
    if (sig === checkSig) return;
    checkSig = sig;
    drivesById().then((drives) => {
      const drive = drives.get(current.id);
      if (drive) loadCheck(drive);
    }).catch(() => {});
  },
};
