// The catalogue's drives as the screens name them: every drive ever seen by id (asked once and
// kept until a screen says it changed), where a drive is ("connected", "on the shelf: cabinet B"),
// the copy-count badge a photographer reads at a glance, and a drive's check of its copies as
// it goes.
import { api, bytes, count, displayName, h, pct, plural, progress } from './shared.js';

let known = null; // Promise of Map id -> drive row

// Every drive of the catalogue by id; `fresh` asks the service again.
export function drivesById(fresh) {
  if (!known || fresh) {
    known = api('/api/drives')
      .then((list) => new Map(list.map((d) => [d.id, d])))
      .catch((e) => {
        known = null;
        throw e;
      });
  }
  return known;
}

export const isConnected = (d) => Boolean(d && (d.mounted === 1 || d.mounted === true));

// "connected", or where the drive lies when it is not: "on the shelf: cabinet B".
export function whereText(d) {
  if (isConnected(d)) return 'connected';
  return d && d.location ? `on the shelf: ${d.location}` : 'not connected';
}

// The drive's name with where it is, for lists of drives holding something.
export function driveWithPlace(d, id) {
  if (!d) return id;
  return `${displayName(d)} (${whereText(d)})`;
}

// How many drives hold a file or folder: one copy stands out as at risk; drives holding only part
// of a folder are said beside it.
export function copiesBadge(copies, partial) {
  const n = Number(copies || 1);
  const tone = n <= 1 ? 'risk' : n === 2 ? 'ok' : 'many';
  const badge = h('span', { class: `copies ${tone}`, 'data-copies': String(n),
    title: n <= 1 ? 'Only on this drive — at risk if it fails' : `On ${n} drives` },
  n <= 1 ? '1 copy' : `${n} copies`);
  if (!partial) return badge;
  return h('span', { class: 'copies-group' }, badge,
    h('span', { class: 'copies partial', 'data-partial': String(partial),
      title: 'Some of its files are on these drives too' }, `part on ${plural(partial, 'drive')}`));
}

// A check of the drive's copies under way or waiting (the status document's `scrub`), shown as
// indexing is; null when there is none.
export function scrubState(p) {
  if (!p) return null;
  if (p.state === 'queued') {
    return h('div', { class: 'state', 'data-scrub': 'queued' },
      h('div', { class: 'state-line' }, h('span', { text: 'Waiting to check its copies' })));
  }
  const paused = p.state === 'paused';
  return h('div', { class: 'state busy', 'data-scrub': p.state },
    h('div', { class: 'state-line' },
      h('span', { text: paused ? 'Checking copies — paused while a copy runs' : 'Checking copies…' }),
      h('span', { text: `${count(p.files_done)} of ${plural(p.files, 'file')}` })),
    h('div', { class: 'state-detail', text: `${bytes(p.bytes_done)} of ${bytes(p.bytes)} read back` }),
    progress(pct(p.bytes_done, p.bytes)));
}
