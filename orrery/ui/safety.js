// "Safe to format": a card's answer from /api/card/<id>/safety, drawn wherever the card shows
// (the Overview's tile, the Copy screen). The card is walked at each question, so it is asked
// again only when the drives or the running copies change, or every few seconds while it shows
// (a copy may start and end between two status documents), and the answer is drawn into every
// place that shows that card.
import { api, button, count, h, onStatus } from './shared.js';

const answers = new Map(); // card id -> { key, at, answer, error, pending }
const opened = new Set(); // cards whose short files are shown
const lines = new Map(); // place|card id -> its element, kept so a click survives a redraw
const AGAIN_MS = 5000;
let drives = ''; // what the status says of the drives and copies, which copies change

onStatus((st) => {
  drives = JSON.stringify([(st.volumes || []).map((v) => [v.id, v.file_count, v.used_bytes, v.indexing]),
    (st.active || []).map((j) => [j.id, j.status])]);
});

setInterval(() => {
  for (const el of lines.values()) if (el.isConnected) refresh(el.dataset.card);
}, AGAIN_MS);

// "A", "A and B", "A, B and C".
function names(list) {
  return list.length < 2 ? list.join('') : `${list.slice(0, -1).join(', ')} and ${list[list.length - 1]}`;
}

function shortFiles(id, s) {
  const list = h('ul', { class: 'short-files mono' },
    s.short_paths.map((p) => h('li', { text: p })),
    s.short > s.short_paths.length ? h('li', { class: 'muted', text: `and ${count(s.short - s.short_paths.length)} more` }) : null);
  list.hidden = !opened.has(id);
  const toggle = button(list.hidden ? 'Show files' : 'Hide files', 'small ghost', () => {
    list.hidden = !list.hidden;
    if (list.hidden) opened.delete(id);
    else opened.add(id);
    toggle.textContent = list.hidden ? 'Show files' : 'Hide files';
  }, { 'data-action': 'short-files' });
  return [toggle, list];
}

function draw(el, id) {
  const a = answers.get(id);
  if (!a || (!a.answer && !a.error)) {
    el.replaceChildren(h('div', { class: 'state' },
      h('div', { class: 'state-line' }, h('span', { class: 'muted', text: 'Checking the copies of this card…' }))));
    return;
  }
  if (a.error) {
    el.replaceChildren(h('div', { class: 'state warn', 'data-safe': 'no' },
      h('div', { class: 'state-line' }, h('span', { text: 'Not yet' })),
      h('div', { class: 'state-detail', text: a.error })));
    return;
  }
  const s = a.answer;
  if (s.safe) {
    const text = s.files
      ? `Safe to format — every file verified on ${names(s.drives.map((d) => d.name))}`
      : 'Safe to format — nothing on this card needs keeping';
    el.replaceChildren(h('div', { class: 'state ok', 'data-safe': 'yes' },
      h('div', { class: 'state-line' }, h('span', { text }))));
    return;
  }
  const files = s.short === 1 ? '1 file has' : `${count(s.short)} files have`;
  const copies = s.needed === 1 ? 'verified copy' : 'verified copies';
  el.replaceChildren(h('div', { class: 'state warn', 'data-safe': 'no' },
    h('div', { class: 'state-line' }, h('span', { text: `Not yet — ${files} fewer than ${s.needed} ${copies}` })),
    ...shortFiles(id, s)));
}

async function refresh(id) {
  const a = answers.get(id) || {};
  answers.set(id, a);
  if (a.pending || (a.key === drives && Date.now() - a.at < AGAIN_MS - 500)) return;
  a.pending = true;
  const key = drives;
  try {
    a.answer = await api(`/api/card/${encodeURIComponent(id)}/safety`);
    a.error = null;
  } catch (e) {
    a.answer = null;
    a.error = e.message;
  }
  Object.assign(a, { pending: false, key, at: Date.now() });
  for (const el of lines.values())
    if (el.dataset.card === id) draw(el, id);
}

// The card's line for one place on the page (the same element each time), drawn from the last
// answer and brought up to date when due.
export function safetyLine(id, place) {
  const key = `${place}|${id}`;
  let el = lines.get(key);
  if (!el) {
    el = h('div', { class: 'safety', 'data-card': id });
    lines.set(key, el);
    draw(el, id);
  }
  refresh(id);
  return el;
}
