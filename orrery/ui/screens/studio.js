// The studio: what the studio's cloud knows from every computer. Live (the computers and the
// drives connected to them now), a search over every computer's catalogue, a drive's folder as
// the cloud has it (for drives this computer never saw) and the studio's deletions. Each answer
// is the cloud service's own, shown as it comes; when the cloud is not set up or too busy, the
// screen says so in the panel's words.
import { ago, api, bytes, count, go, h, href, icon, plural } from '../shared.js';

let root = null;
let route = { args: [], query: {} };
let seq = 0; // the newest read; an older answer arriving late is dropped

const VIEWS = [
  ['live', 'Connected now'],
  ['search', 'Search'],
  ['deletions', 'Deletions'],
];

async function read(what, query) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query || {})) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  const qs = q.toString();
  return api(`/api/cloud/${what}${qs ? '?' + qs : ''}`);
}

function nav(active) {
  return h('nav', { class: 'segmented', 'aria-label': 'Studio views' },
    ...VIEWS.map(([name, label]) =>
      h('a', { class: 'button small ' + (name === active ? 'on' : 'ghost'), href: href('studio', [name]), text: label })));
}

function frame(active, ...body) {
  root.replaceChildren(
    h('div', { class: 'block-head' }, h('h2', { text: 'The studio' }), nav(active)),
    ...body.filter(Boolean));
}

function problem(e) {
  const notSetUp = /Cloud not set up/.test(e.message);
  return h('section', { class: 'panel', id: 'studio-problem' },
    h('h2', { text: notSetUp ? 'The studio cloud is not set up on this computer' : 'The studio cloud could not answer' }),
    h('p', { class: 'error-text', text: e.message }),
    notSetUp ? h('p', {}, 'Sign this computer in under ', h('a', { href: '#account', text: 'Account' }), ' to see the other computers.') : null);
}

const driveLink = (id, name, path) => h('a', { href: href('studio', ['folder'], { d: id, path: path || '' }), text: name || id });

// ---- Connected now

function drawLive(data) {
  const drives = Array.isArray(data.drives) ? data.drives : [];
  const byId = new Map(drives.map((d) => [d.id, d]));
  const computers = Array.isArray(data.computers) ? data.computers : [];
  const cards = computers.map((c) => {
    const mine = (c.drives || []).map((id) => byId.get(id)).filter(Boolean);
    return h('section', { class: 'panel computer', 'data-computer': c.id },
      h('div', { class: 'panel-head' }, h('h2', { text: c.name || c.id }),
        h('span', { class: 'chip ' + (c.online ? 'ok' : ''), text: c.online ? 'Online' : c.last_seen ? `Last seen ${ago(c.last_seen)}` : 'Offline' })),
      mine.length
        ? h('div', { class: 'path-list' }, ...mine.map((d) => h('div', { class: 'path-item studio-drive', 'data-drive': d.id },
          icon(d.kind === 'card' ? 'card' : 'drive'), h('span', { class: 'check-name' }, driveLink(d.id, d.name)),
          h('span', { class: 'muted', text: [d.free_bytes != null ? `${bytes(d.free_bytes)} free` : null, d.connected ? 'connected' : 'not connected'].filter(Boolean).join(' · ') }))))
        : h('div', { class: 'path-empty muted', text: 'No drive connected.' }));
  });
  const loose = drives.filter((d) => !d.mounted);
  const jobs = (Array.isArray(data.jobs) ? data.jobs : []).slice(0, 10);
  const events = (Array.isArray(data.events) ? data.events : []).slice(0, 15);
  frame('live',
    h('p', { class: 'muted', text: `${(data.studio && data.studio.name) || 'The studio'} · ${plural(computers.length, 'computer')} · ${plural(drives.length, 'drive')}` }),
    h('div', { class: 'columns', id: 'studio-computers' }, ...(cards.length ? cards : [h('p', { class: 'muted', text: 'No computer has sent anything yet.' })])),
    loose.length ? h('section', { class: 'panel' }, h('h2', { text: 'Other drives of the studio' }),
      h('div', { class: 'path-list' }, ...loose.map((d) => h('div', { class: 'path-item' }, icon('drive'),
        h('span', { class: 'check-name' }, driveLink(d.id, d.name)),
        h('span', { class: 'muted', text: d.last_seen ? `seen ${ago(d.last_seen)}` : '' }))))) : null,
    jobs.length ? h('section', { class: 'panel' }, h('h2', { text: 'Copies' }),
      h('div', { class: 'path-list' }, ...jobs.map((j) => h('div', { class: 'path-item' },
        h('span', { class: 'check-name', text: j.title || j.id }),
        h('span', { class: 'muted', text: [j.status, j.machine && j.machine.name, j.total_bytes ? bytes(j.total_bytes) : null].filter(Boolean).join(' · ') }))))) : null,
    events.length ? h('section', { class: 'panel' }, h('h2', { text: 'Activity' }),
      h('div', { class: 'path-list' }, ...events.map((e) => h('div', { class: 'path-item' },
        h('span', { class: 'check-name', text: e.message || e.kind }),
        h('span', { class: 'muted', text: [e.machine, ago(e.at)].filter(Boolean).join(' · ') }))))) : null);
}

// ---- Search

function drawSearch(q, data) {
  const input = h('input', { type: 'text', id: 'studio-q', placeholder: 'File name on any computer’s drives', value: q || '', autocomplete: 'off', spellcheck: 'false' });
  const form = h('div', { class: 'path-row' }, input,
    h('a', { class: 'button ghost', href: href('catalogue', [], { q: q || null }), text: 'Search this computer instead' }));
  input.addEventListener('keydown', (e) => e.key === 'Enter' && go('studio', ['search'], { q: input.value.trim() }));
  const results = data && Array.isArray(data.results) ? data.results : null;
  frame('search', h('section', { class: 'panel' }, form,
    results === null ? h('p', { class: 'muted', text: 'Type a name and press Return.' })
      : !results.length ? h('p', { class: 'muted', text: `Nothing called “${data.query || q}” on the studio’s drives.` })
        : h('div', { class: 'path-list', id: 'studio-results' }, ...results.map((r) => h('div', { class: 'path-item' }, icon('folder'),
          h('span', { class: 'check-name' }, driveLink(r.drive_id, r.name, r.folder)),
          h('span', { class: 'muted mono tail', title: r.path, text: r.path }),
          h('span', { class: 'muted', text: [r.drive_name, r.mounted_on && r.mounted_on.name, r.connected ? 'connected' : null, bytes(r.size)].filter(Boolean).join(' · ') })))),
    data && data.next ? h('p', { class: 'muted', text: 'More matches: type a longer name to narrow them.' }) : null));
  input.focus();
}

// ---- A drive's folder

function drawFolder(q, data) {
  const drive = data.drive || { id: q.d, name: q.d };
  const path = data.path || '';
  const crumbs = [driveLink(drive.id, drive.name || drive.id, '')];
  let acc = '';
  for (const part of path.split('/').filter(Boolean)) {
    acc = acc ? `${acc}/${part}` : part;
    crumbs.push(' / ', driveLink(drive.id, part, acc));
  }
  const folders = Array.isArray(data.folders) ? data.folders : [];
  const files = Array.isArray(data.files) ? data.files : [];
  frame(null, h('section', { class: 'panel', id: 'studio-folder' },
    h('div', { class: 'panel-head' }, h('h2', {}, ...crumbs),
      h('span', { class: 'chip', text: drive.mounted_on && drive.mounted_on.name ? `On ${drive.mounted_on.name}` : 'From the cloud' })),
    h('div', { class: 'path-list' },
      ...folders.map((f) => h('div', { class: 'path-item' }, icon('folder'),
        h('span', { class: 'check-name' }, driveLink(drive.id, f.name, f.path)),
        h('span', { class: 'muted', text: f.files != null ? `${plural(f.files, 'file')} · ${bytes(f.bytes)}` : '' }))),
      ...files.map((f) => h('div', { class: 'path-item' },
        h('span', { class: 'check-name', text: f.name }),
        h('span', { class: 'muted', text: `${bytes(f.size)}${f.mtime ? ' · ' + new Date(f.mtime * 1000).toLocaleDateString() : ''}` })))),
    !folders.length && !files.length ? h('p', { class: 'muted', text: 'The cloud has no files of this folder.' }) : null,
    data.next ? h('a', { class: 'button ghost small', href: href('studio', ['folder'], { ...q, after: data.next }), text: `Next files (${count(data.file_count)} in all)` }) : null));
}

// ---- Deletions

function drawDeletions(q, data) {
  const list = Array.isArray(data.deletions) ? data.deletions : [];
  const how = { trash: 'to the Trash', permanent: 'deleted', moved: 'moved', missing: 'missing' };
  frame('deletions', h('section', { class: 'panel', id: 'studio-deletions' },
    list.length ? h('div', { class: 'path-list' }, ...list.map((d) => h('div', { class: 'path-item' },
      h('span', { class: 'check-name', text: [d.folder, d.name].filter(Boolean).join('/') || '—' }),
      h('span', { class: 'muted', text: [how[d.how] || d.how, d.files > 1 ? plural(d.files, 'file') : null, d.bytes ? bytes(d.bytes) : null,
        d.drive_name, d.machine_name, ago(d.at), d.restored_at ? 'put back' : null, d.emptied_at ? 'Trash emptied' : null].filter(Boolean).join(' · ') }))))
      : h('p', { class: 'muted', text: 'Nothing was deleted on the studio’s drives.' }),
    data.next ? h('a', { class: 'button ghost small', href: href('studio', ['deletions'], { ...q, before: data.next }), text: 'Older' }) : null));
}

async function showRoute() {
  const view = route.args[0] || 'live';
  const q = route.query || {};
  const mine = ++seq;
  frame(view === 'folder' ? null : view, h('p', { class: 'muted', text: 'Asking the studio’s cloud…' }));
  try {
    if (view === 'search') {
      const data = q.q ? await read('search', q) : null;
      if (mine === seq) drawSearch(q.q, data);
    } else if (view === 'folder') {
      const data = await read('folder', q);
      if (mine === seq) drawFolder(q, data || {});
    } else if (view === 'deletions') {
      const data = await read('deletions', q);
      if (mine === seq) drawDeletions(q, data || {});
    } else {
      const data = await read('live');
      if (mine === seq) drawLive(data || {});
    }
  } catch (e) {
    if (mine !== seq) return;
    if (view === 'search') {
      drawSearch(q.q, null);
      root.append(problem(e));
    } else {
      frame(view === 'folder' ? null : view, problem(e));
    }
  }
}

export default {
  name: 'studio',
  mount(el) {
    root = el;
  },
  show(r) {
    route = r;
    showRoute();
  },
};
