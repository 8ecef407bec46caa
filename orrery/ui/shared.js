// What the control panel's screens share, and how a screen plugs in.
//
// A screen is a module under screens/ whose default export is
//   { name, tab, mount(el), show(route, el), hide(), status(st, shown) }
// (only `name` is required), listed once in app.js. Each screen keeps its state to itself.
// - name: the first word of its address. #drive/<id>?folder=/Weddings opens screen 'drive' with
//   route { name: 'drive', args: ['<id>'], query: { folder: '/Weddings' } }, all decoded. An
//   address that names no screen opens the overview.
// - el: its <section class="view" data-view="<name>"> of index.html, or an empty one made in
//   <main> when index.html has none (a screen may draw all of itself).
// - tab: the tab lit while it shows; its own name by default. A screen without a tab of its own
//   names its parent's (a drive's page: 'catalogue').
// - mount(el): once, at start, before any status. show(route, el): when it opens, and again when
//   its route changes while it is open. hide(): when another screen opens. status(st, shown):
//   every new status document (/api/status) to every screen, open or not.
// - Another screen opens with go('drive', [id], { folder }); links use href() with the same
//   arguments. The latest status document is lastStatus(); onStatus(fn) follows it elsewhere.
// - The service is asked with api(); a failure throws an Error with the service's own text.
//   Elements are built with h(); long lists (thousands of entries) with longList(); previews
//   with thumbTile(). onMac(st) tells where texts of macOS alone belong.
// - Beside this module: picker.js (pickFolder, the folder dialog) and jobs.js (copy rows). Styles
//   go in style.css: the page's policy allows no <style> or style attributes (el.style works).

export const $ = (id) => document.getElementById(id);

// ---- Building elements

// h('div', {class: 'x', text: 'y'}, child, ...). Text always goes in as text, never as markup.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export const ICONS = {
  drive:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="5" width="18" height="14" rx="3"/><path d="M3 14h18"/><circle cx="17" cy="16.5" r=".6" fill="currentColor"/></svg>',
  card:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M7 3h8l4 4v12a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z"/><path d="M9 3v4M12 3v4M15 3v4"/></svg>',
  internal:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/></svg>',
  file:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M7 3h7l5 5v11a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z"/><path d="M14 3v5h5"/></svg>',
  folder:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>',
};

export function icon(name) {
  const span = h('span', { class: 'drive-icon' });
  span.innerHTML = ICONS[name]; // fixed markup of this file, never data
  return span;
}

export function progress(percent) {
  const bar = h('div', { class: 'progress' + (percent === null ? ' indeterminate' : '') });
  const fill = h('div', { class: 'progress-fill' });
  if (percent !== null) fill.style.width = `${percent}%`;
  bar.append(fill);
  return bar;
}

// A list of facts; empty values are left out.
export function rows(pairs) {
  const dl = h('dl', { class: 'rows' });
  for (const [k, v] of pairs) if (v !== null && v !== undefined && v !== '') dl.append(h('dt', { text: k }), h('dd', {}, v));
  return dl;
}

export function button(text, cls, onClick, attrs) {
  const b = h('button', { class: 'button ' + (cls || ''), type: 'button', text, ...(attrs || {}) });
  b.addEventListener('click', onClick);
  return b;
}

// A screen still to come: its picture, what it will hold, and that it is not there yet.
export function placeholder(el, art, title, text) {
  el.classList.add('placeholder');
  el.replaceChildren(h('div', { class: 'empty' },
    h('div', { class: `empty-art ${art}` }),
    h('h2', { text: title }),
    h('p', { text }),
    h('p', { class: 'muted', text: 'Not available in this version yet.' })));
}

// ---- Words and numbers

// Sizes in decimal units, as the rest of the program writes them.
export function bytes(n) {
  if (n === null || n === undefined || isNaN(n)) return '—';
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB', 'PB'];
  let i = 0;
  let v = Number(n);
  while (Math.abs(v) >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  if (i === 0) return `${v} ${v === 1 ? 'byte' : 'bytes'}`;
  return `${v >= 100 ? v.toFixed(0) : v.toFixed(1)} ${units[i]}`;
}

export const count = (n) => Number(n || 0).toLocaleString('en-US');
export const plural = (n, one, many) => `${count(n)} ${n === 1 ? one : many || one + 's'}`;
export const pct = (done, total) => (total > 0 ? Math.min(100, Math.floor((100 * done) / total)) : 0);
export const displayName = (d) => (d.label ? d.label : d.volume_name) || d.id;

export function ago(iso) {
  if (!iso) return null;
  const t = Date.parse(iso);
  if (isNaN(t)) return iso;
  const s = Math.max(0, Math.round((Date.now() - t) / 1000));
  if (s < 45) return 'just now';
  if (s < 90) return 'a minute ago';
  if (s < 3600) return `${Math.round(s / 60)} minutes ago`;
  if (s < 5400) return 'an hour ago';
  if (s < 86400) return `${Math.round(s / 3600)} hours ago`;
  if (s < 172800) return 'yesterday';
  return new Date(t).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
}

// The tone of the cloud's status word: '', 'ok', 'warn' or 'bad'.
export function cloudTone(sync) {
  if (!sync || sync.status === 'starting' || sync.status === 'off') return '';
  if (sync.status === 'online') return 'ok';
  if (sync.status === 'error' || sync.status === 'sign in again') return 'bad';
  if (!sync.enabled) return '';
  return 'warn';
}

// Whether the program runs on a Mac, as the status document tells: this computer's disk is APFS
// or HFS+, or the program is an app bundle. Texts of macOS alone (Full Disk Access, System
// Settings) show only then.
export function onMac(st) {
  const filesystem = (st && st.internal && st.internal.filesystem) || '';
  return /^(apfs|hfs)/i.test(filesystem) || /\.app\/?$/.test((st && st.access_path) || '');
}

// ---- Talking to the service

// The JSON answer of a route (POST when a body is given); a failure throws an Error carrying
// the service's own message.
export async function api(path, body) {
  const opts = { cache: 'no-store' };
  if (body !== undefined) {
    opts.method = 'POST';
    opts.headers = { 'Content-Type': 'application/json' };
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    /* not JSON: the server's generic page */
  }
  if (!res.ok) throw new Error((data && data.error) || `CORVIDA answered ${res.status}.`);
  return data;
}

let toastTimer = null;
export function toast(text, tone) {
  const t = $('toast');
  t.textContent = text;
  t.className = 'toast ' + (tone || '');
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (t.hidden = true), 5000);
}

export function say(el, text, tone) {
  el.textContent = text || '';
  el.className = 'form-msg ' + (tone || '');
}

// ---- Previews

// The photo and video names the thumbnail maker handles.
const MEDIA = new Set(('arw cr2 cr3 dng gif jpg jpeg nef nrw orf pef png psd raf rw2 srw tif tiff ' +
  'heic heif webp 3gp avi crm m4v mov mp4 mts mxf m2ts').split(' '));
export const baseName = (p) => String(p || '').slice(String(p || '').lastIndexOf('/') + 1);
export function isMedia(name) {
  const dot = name.lastIndexOf('.');
  return dot >= 0 && MEDIA.has(name.slice(dot + 1).toLowerCase());
}

// A file's preview from /api/thumb, loaded when it scrolls into view: its name and size name the
// picture; the drive and the path on it let the service make it when it is not made yet. A
// preview that cannot be had shows as a blank tile.
export function thumbTile({ name, size, drive, path, title }) {
  const q = new URLSearchParams({ n: name, s: String(size || 0) });
  if (drive) {
    q.set('d', drive);
    q.set('p', path);
  }
  const img = h('img', { alt: '', loading: 'lazy', decoding: 'async', src: '/api/thumb?' + q.toString() });
  const tile = h('figure', { class: 'thumb', title }, img, h('figcaption', { text: name }));
  img.addEventListener('error', () => tile.classList.add('missing'));
  return tile;
}

// ---- The status document

const POLL_MS = 1500;
const listeners = [];
let latest = null;

export const lastStatus = () => latest;

// `fn` is called with each new status document, in the order of subscription.
export function onStatus(fn) {
  listeners.push(fn);
}

// Reads /api/status every POLL_MS; `lost` is called when it fails twice running.
export function pollStatus(lost) {
  let lastText = '';
  let failures = 0;
  async function poll() {
    try {
      const res = await fetch('/api/status', { cache: 'no-store' });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const text = await res.text();
      failures = 0;
      if (text !== lastText) {
        lastText = text;
        latest = JSON.parse(text);
        for (const fn of listeners) {
          try {
            fn(latest);
          } catch (e) {
            reportError(e); // one screen's fault leaves the others drawn
          }
        }
      }
    } catch (e) {
      failures++;
      if (failures >= 2) {
        lastText = '';
        lost();
      }
    } finally {
      setTimeout(poll, POLL_MS);
    }
  }
  poll();
}

// ---- Screens and their addresses

const HOME = 'overview';
const screens = new Map(); // name -> { screen, el }
let open = null; // { entry, key }

export function parseRoute(hash) {
  const text = String(hash || '').replace(/^#/, '');
  const q = text.indexOf('?');
  const decode = (s) => {
    try {
      return decodeURIComponent(s);
    } catch (e) {
      return s;
    }
  };
  const path = (q < 0 ? text : text.slice(0, q)).split('/').map(decode);
  const query = Object.fromEntries(new URLSearchParams(q < 0 ? '' : text.slice(q + 1)));
  return { name: path[0], args: path.slice(1), query };
}

export function href(name, args, query) {
  const path = [name, ...(args || [])].map((a) => encodeURIComponent(String(a))).join('/');
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query || {})) if (v !== null && v !== undefined) q.set(k, String(v));
  const qs = q.toString();
  return '#' + path + (qs ? '?' + qs : '');
}

export function go(name, args, query) {
  location.hash = href(name, args, query);
}

function route() {
  let r = parseRoute(location.hash);
  if (!screens.has(r.name)) r = { name: HOME, args: [], query: {} };
  const key = JSON.stringify(r);
  if (open && open.key === key) return;
  const entry = screens.get(r.name);
  if (open && open.entry !== entry && open.entry.screen.hide) open.entry.screen.hide();
  open = { entry, key };
  for (const e of screens.values()) e.el.hidden = e !== entry;
  const tab = entry.screen.tab || entry.screen.name;
  for (const t of document.querySelectorAll('.tab')) t.classList.toggle('active', t.dataset.view === tab);
  if (entry.screen.show) entry.screen.show(r, entry.el);
}

// Mounts the screens, follows the status for them and opens the one the address names.
export function startScreens(list) {
  for (const screen of list) {
    let el = document.querySelector(`.view[data-view="${screen.name}"]`);
    if (!el) {
      el = h('section', { class: 'view', id: `view-${screen.name}`, 'data-view': screen.name, hidden: true });
      document.querySelector('main').append(el);
    }
    screens.set(screen.name, { screen, el });
  }
  for (const { screen, el } of screens.values()) if (screen.mount) screen.mount(el);
  onStatus((st) => {
    for (const entry of screens.values()) {
      if (entry.screen.status) entry.screen.status(st, open !== null && open.entry === entry);
    }
  });
  window.addEventListener('hashchange', route);
  route();
}

// ---- Long lists

const OVERSCAN = 8; // rows drawn beyond each edge of the view

// A list drawn a window at a time: only the rows in view, and a few around them, are in the page,
// so 20,000 entries scroll as easily as twenty. Every row is `rowHeight` pixels high (give the
// rows that height in style.css too); with `perRow` above 1 (or a function of the list's width)
// a row holds that many items, as a grid of previews does. `render(item, index)` makes one
// item's element. The list may scroll in a box of its own (a height and overflow: auto) or with
// the page. Make one per place, once, and hand it new items with set().
export function longList(el, { rowHeight, perRow = 1, render }) {
  let items = [];
  let drawn = new Map(); // row number -> its element in the page
  let columns = 0;
  let frame = 0;
  const inner = h('div', { class: 'long-list-inner' });
  el.classList.add('long-list');
  el.replaceChildren(inner);

  function clear() {
    drawn = new Map();
    inner.replaceChildren();
  }

  function draw() {
    frame = 0;
    const cols = Math.max(1, Math.floor(typeof perRow === 'function' ? perRow(el.clientWidth) : perRow));
    if (cols !== columns) {
      columns = cols;
      clear();
    }
    const total = Math.ceil(items.length / cols);
    inner.style.height = `${total * rowHeight}px`;
    const box = el.getBoundingClientRect();
    const top = el.scrollTop + Math.max(0, -box.top);
    const bottom = el.scrollTop + Math.min(box.height, window.innerHeight - box.top);
    const first = Math.max(0, Math.floor(top / rowHeight) - OVERSCAN);
    const last = Math.min(total, Math.ceil(Math.max(top, bottom) / rowHeight) + OVERSCAN);
    // Rows still in view stay as they are (with their focus and loaded pictures).
    for (const [r, row] of drawn) {
      if (r < first || r >= last) {
        row.remove();
        drawn.delete(r);
      }
    }
    for (let r = first; r < last; r++) {
      if (drawn.has(r)) continue;
      const row = h('div', { class: 'long-list-row' + (cols > 1 ? ' cells' : '') });
      row.style.top = `${r * rowHeight}px`;
      row.style.height = `${rowHeight}px`;
      if (cols > 1) row.style.gridTemplateColumns = `repeat(${cols}, minmax(0, 1fr))`;
      for (let i = r * cols; i < Math.min(items.length, (r + 1) * cols); i++) row.append(render(items[i], i));
      drawn.set(r, row);
      inner.append(row);
    }
  }

  function later() {
    if (!frame) frame = requestAnimationFrame(draw);
  }

  el.addEventListener('scroll', later, { passive: true });
  window.addEventListener('scroll', later, { passive: true });
  window.addEventListener('resize', later);
  new ResizeObserver(later).observe(el);

  return {
    // New items; the scroll stays where it is (set the element's scrollTop to start at the top).
    set(list) {
      items = Array.from(list || []);
      clear();
      draw();
    },
    // Draws the rows in view again, as after their items changed in place.
    refresh() {
      clear();
      draw();
    },
    get items() {
      return items;
    },
  };
}
