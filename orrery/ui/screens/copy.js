// The copy screen: starts card offloads (with a preview of where the card goes) and folder copies
// (folders chosen in the picker), follows running copies with previews of their latest pictures,
// and lists recent copies with their pictures, reveal and retry.
import { $, api, button, bytes, displayName, h, icon, lastStatus, plural, say } from '../shared.js';
import { driveOf, historyRow, itemTile, jobPictures, jobRow } from '../jobs.js';
import { pickFolder } from '../picker.js';
import { safetyLine } from '../safety.js';

let open = false; // the screen is in view

// ---- Running jobs with their latest pictures

const strips = new Map(); // job id -> { el, sig }
const STRIP_MAX = 8;

function stripFor(id) {
  if (!strips.has(id)) strips.set(id, { el: h('div', { class: 'thumbs strip' }), sig: '' });
  return strips.get(id).el;
}

async function refreshStrips() {
  const st = lastStatus();
  if (!open || !st) return;
  const running = (st.active || []).filter((j) => j.mode !== 'detected');
  for (const id of strips.keys()) if (!running.some((j) => j.id === id)) strips.delete(id);
  for (const j of running) {
    try {
      const items = await jobPictures(j.id, STRIP_MAX);
      const entry = strips.get(j.id);
      const sig = items.map((i) => i.src).join('\n');
      if (!entry || entry.sig === sig) continue;
      entry.sig = sig;
      entry.el.replaceChildren(...items.map(itemTile));
    } catch (e) {
      /* the next turn tries again */
    }
  }
}

let runningIds = '';
function renderActive(st) {
  const jobs = st.active || [];
  $('copy-active-block').hidden = jobs.length === 0;
  $('copy-active-count').textContent = jobs.length ? plural(jobs.length, 'job') : '';
  $('copy-active').replaceChildren(...jobs.map((j) => jobRow(j, j.mode === 'detected' ? null : stripFor(j.id))));
  const ids = jobs.map((j) => j.id).join(' ');
  if (ids !== runningIds) {
    runningIds = ids;
    if (open) {
      loadHistory();
      refreshStrips();
    } else {
      historyStale = true;
    }
  }
}

// ---- Recent copies

// While a listed copy is still under way, the list is read again now and then: a short copy
// can start and end between two polls of the status.
const UNFINISHED = new Set(['queued', 'copying', 'verifying']);
let historyStale = true;
let historyTimer = null;
let historyRows = new Map(); // job id -> { sig, el }

async function loadHistory() {
  historyStale = false;
  try {
    renderHistory(await api('/api/jobs?limit=30'));
  } catch (e) {
    $('recent-jobs').replaceChildren(h('div', { class: 'empty-tile' }, h('b', { text: 'Copies can’t be listed' }), e.message));
  }
}

function renderHistory(jobs) {
  clearTimeout(historyTimer);
  if (jobs.some((j) => UNFINISHED.has(j.status) && j.mode !== 'detected')) {
    historyTimer = setTimeout(() => (open ? loadHistory() : (historyStale = true)), 2000);
  }
  const st = lastStatus();
  const running = new Set(((st && st.active) || []).map((j) => j.id));
  $('history-count').textContent = jobs.length ? plural(jobs.length, 'copy', 'copies') : '';
  if (!jobs.length) {
    $('recent-jobs').replaceChildren(h('div', { class: 'empty-tile' }, h('b', { text: 'No copies yet' }),
      'Copies and card offloads started here, and files copied onto the drives by other apps, are listed here.'));
    return;
  }
  // Rows whose job did not change are kept as they are, with their open pictures and messages.
  const kept = new Map();
  $('recent-jobs').replaceChildren(...jobs.map((j) => {
    const sig = JSON.stringify([j, running.has(j.id)]);
    const old = historyRows.get(j.id);
    const row = old && old.sig === sig ? old : { sig, el: historyRow(j, running.has(j.id), loadHistory) };
    kept.set(j.id, row);
    return row.el;
  }));
  historyRows = kept;
}

// ---- Copying folders

const copyForm = { sources: [], dests: [] };

function renderPaths(el, paths, emptyText) {
  if (!paths.length) {
    el.replaceChildren(h('div', { class: 'path-empty muted', text: emptyText }));
    return;
  }
  const st = lastStatus();
  el.replaceChildren(...paths.map((p, i) => {
    const drive = driveOf(p);
    const vol = drive && st ? (st.volumes || []).find((v) => v.id === drive.id) : null;
    const row = h('div', { class: 'path-item' }, icon(vol && vol.kind === 'card' ? 'card' : 'folder'),
      h('code', { class: 'mono tail', title: p }, h('bdi', { dir: 'ltr', text: p })),
      vol ? h('span', { class: 'badge', text: displayName(vol) }) : null);
    row.append(button('×', 'icon-button', () => {
      paths.splice(i, 1);
      renderCopyForm();
    }, { 'aria-label': `Remove ${p}` }));
    return row;
  }));
}

function renderCopyForm() {
  renderPaths($('copy-sources'), copyForm.sources, 'No source chosen yet.');
  renderPaths($('copy-dests'), copyForm.dests, 'No destination chosen yet.');
}

async function addPath(list, title) {
  const path = await pickFolder(title);
  if (path && !list.includes(path)) list.push(path);
  renderCopyForm();
}

async function startCopy() {
  const msg = $('copy-msg');
  const body = { sources: copyForm.sources, dests: copyForm.dests };
  const title = $('copy-title').value.trim();
  if (title) body.title = title;
  $('copy-start').disabled = true;
  try {
    await api('/api/copy', body);
    say(msg, 'Copy started.', 'ok');
    copyForm.sources = [];
    $('copy-title').value = '';
    renderCopyForm();
    loadHistory();
  } catch (e) {
    say(msg, e.message, 'bad');
  } finally {
    $('copy-start').disabled = false;
  }
}

// ---- Card offload

const DEFAULT_CARD_TYPES = ['CV', 'CP', 'TV', 'TP'];
let offloadSig = '';
let chosenCard = '';
let previewTicket = 0;
let previewTimer = null;

function checkedDests() {
  return Array.from(document.querySelectorAll('#offload-dests input:checked')).map((i) => i.value);
}

function fillOffload(st) {
  const vols = st.volumes || [];
  const types = Array.isArray(st.card_types) && st.card_types.length ? st.card_types : DEFAULT_CARD_TYPES;
  const cardSel = $('offload-card');
  const typeSel = $('offload-type');
  const sig = JSON.stringify([vols.map((v) => [v.id, displayName(v), v.kind, bytes(v.free_bytes)]), types, cardSel.value]);
  if (sig === offloadSig) return;
  offloadSig = sig;

  // Any connected drive may be the source; cards come first and are chosen by default. Only
  // the user's own choice outlasts a card plugged in later.
  const wasCard = chosenCard;
  cardSel.replaceChildren(...(vols.length
    ? vols.map((v) => h('option', { value: v.id, text: `${displayName(v)}${v.kind === 'card' ? ' — camera card' : ''}` }))
    : [h('option', { value: '', text: 'No card connected', disabled: true })]));
  const firstCard = vols.find((v) => v.kind === 'card');
  cardSel.value = vols.some((v) => v.id === wasCard) ? wasCard : firstCard ? firstCard.id : vols.length ? vols[0].id : '';
  $('offload-card-chip').textContent = firstCard ? 'Card ready' : 'Camera card → backup drives';
  $('offload-card-chip').className = 'chip' + (firstCard ? ' card' : '');

  const wasType = typeSel.value;
  typeSel.replaceChildren(...types.map((t) => h('option', { value: t, text: t })));
  if (types.includes(wasType)) typeSel.value = wasType;

  const was = new Set(checkedDests());
  const backups = vols.filter((v) => v.kind !== 'card' && v.id !== cardSel.value);
  $('offload-dests').replaceChildren(...(backups.length ? backups.map((v) => {
    const box = h('input', { type: 'checkbox', value: v.id, checked: was.has(v.id) });
    box.addEventListener('change', schedulePreview);
    return h('label', { class: 'check' }, box, icon('drive'),
      h('span', { class: 'check-name', text: displayName(v) }),
      h('span', { class: 'muted', text: `${bytes(v.free_bytes)} free` }));
  }) : [h('div', { class: 'path-empty muted', text: 'Connect a backup drive.' })]));
  offloadSig = JSON.stringify([vols.map((v) => [v.id, displayName(v), v.kind, bytes(v.free_bytes)]), types, cardSel.value]);
  schedulePreview();
}

// Whether the chosen card may be formatted, under the card's name.
function showSafety(st) {
  const v = (st.volumes || []).find((x) => x.id === $('offload-card').value);
  const line = v && v.kind === 'card' ? safetyLine(v.id, 'copy') : null;
  if ($('offload-safety').firstChild !== line) $('offload-safety').replaceChildren(...(line ? [line] : []));
}

function offloadFields() {
  return {
    card: $('offload-card').value,
    dests: checkedDests(),
    date: $('offload-date').value,
    couple: $('offload-couple').value.trim(),
    type: $('offload-type').value,
  };
}

function schedulePreview() {
  clearTimeout(previewTimer);
  previewTimer = setTimeout(updatePreview, 250);
}

// Where the card would go, asked of the copy engine before anything starts.
async function updatePreview() {
  const f = offloadFields();
  const q = new URLSearchParams();
  for (const id of f.dests) q.append('dest', id);
  q.set('date', f.date);
  q.set('couple', f.couple);
  q.set('type', f.type);
  const ticket = ++previewTicket;
  const box = $('offload-preview');
  try {
    const p = await api('/api/offload/preview?' + q.toString());
    if (ticket !== previewTicket) return;
    if (!p || !p.card) {
      box.className = 'preview';
      box.replaceChildren(h('span', { class: 'muted', text: 'Choose the backup drives, the date and the couple to see where the card goes.' }));
      return;
    }
    box.className = 'preview ready';
    box.replaceChildren(
      h('div', { class: 'preview-head' }, h('b', { text: `Card ${p.card}` }),
        h('span', { class: 'muted', text: ` will be created on ${plural(p.paths.length, 'drive')}` })),
      ...p.paths.map((path) => h('code', { class: 'mono', text: path })));
  } catch (e) {
    if (ticket !== previewTicket) return;
    box.className = 'preview bad';
    box.replaceChildren(h('span', { text: e.message }));
  }
}

async function startOffload() {
  const msg = $('offload-msg');
  $('offload-start').disabled = true;
  try {
    await api('/api/offload', offloadFields());
    say(msg, 'Offload started.', 'ok');
    loadHistory();
    schedulePreview();
  } catch (e) {
    say(msg, e.message, 'bad');
  } finally {
    $('offload-start').disabled = false;
  }
}

export default {
  name: 'copy',
  mount() {
    $('copy-add-source').addEventListener('click', () => addPath(copyForm.sources, 'Choose a folder to copy'));
    $('copy-add-dest').addEventListener('click', () => addPath(copyForm.dests, 'Choose where the copy goes'));
    $('copy-start').addEventListener('click', startCopy);
    for (const id of ['offload-date', 'offload-couple', 'offload-type']) {
      $(id).addEventListener('input', schedulePreview);
      $(id).addEventListener('change', schedulePreview);
    }
    $('offload-card').addEventListener('change', () => {
      chosenCard = $('offload-card').value;
      offloadSig = '';
      if (lastStatus()) {
        fillOffload(lastStatus());
        showSafety(lastStatus());
      }
    });
    $('offload-start').addEventListener('click', startOffload);
    const now = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    $('offload-date').value = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
    setInterval(refreshStrips, 3000);
  },
  show(route) {
    open = true;
    // Opened with a folder to copy (the catalogue's files at risk): it becomes the source.
    const source = route && route.query ? route.query.source : null;
    if (source && !copyForm.sources.includes(source)) copyForm.sources.push(source);
    renderCopyForm();
    if (source) $('copy-sources').scrollIntoView({ block: 'center' });
    if (historyStale) loadHistory();
    refreshStrips();
  },
  hide() {
    open = false;
  },
  status(st) {
    fillOffload(st);
    showSafety(st);
    renderActive(st);
  },
};
