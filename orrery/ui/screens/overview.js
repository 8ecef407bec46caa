// The overview: copies in progress, the connected drives and cards, this computer's disk, the
// studio cloud with its address as a QR code for phones, and on a Mac the Full Disk Access path.
import { $, ICONS, ago, bytes, cloudTone, count, displayName, h, icon, onMac, pct, plural, progress, rows } from '../shared.js';
import { jobRow } from '../jobs.js';
import { scrubState } from '../drives.js';
import { safetyLine } from '../safety.js';
import { encode, toSVG } from '../qr.js';

// ---- Drives

// What the drive is doing: indexing (with its stage), waiting, or its last problem.
function driveState(d) {
  if (d.indexing !== null && d.indexing !== undefined) {
    const stage = d.stage === 'seeding' ? 'Preparing' : 'Indexing';
    const known = d.file_count > 0 ? pct(d.indexing, d.file_count) : null;
    return h(
      'div',
      { class: 'state busy' },
      h('div', { class: 'state-line' }, h('span', { text: `${stage}…` }),
        h('span', { text: plural(d.indexing, 'file') })),
      progress(known),
    );
  }
  if (d.queued) {
    return h('div', { class: 'state' },
      h('div', { class: 'state-line' }, h('span', { text: 'Waiting to be indexed' })));
  }
  if (d.scrub) return scrubState(d.scrub);
  if (d.problem) {
    const kind = d.problem.kind === 'blocked' ? 'warn' : d.problem.kind === 'partial' ? 'warn' : 'bad';
    const title = { partial: 'Indexed in part', blocked: 'Access blocked', error: 'Indexing failed' }[d.problem.kind] || 'Problem';
    return h('div', { class: `state ${kind}` },
      h('div', { class: 'state-line' }, h('span', { text: title })),
      h('div', { class: 'state-detail', text: d.problem.message }));
  }
  if (d.kind === 'card') {
    return h('div', { class: 'state' },
      h('div', { class: 'state-line' }, h('span', { text: 'Camera card — ready to offload' })));
  }
  if (d.last_indexed) {
    return h('div', { class: 'state ok' },
      h('div', { class: 'state-line' }, h('span', { text: 'Up to date' }),
        h('span', { class: 'state-detail', text: `indexed ${ago(d.last_indexed)}` })));
  }
  return null;
}

function driveTile(d) {
  const isCard = d.kind === 'card';
  const total = d.total_bytes;
  const free = d.free_bytes;
  const used = total !== null && free !== null ? total - free : null;
  const meter = h('div', { class: 'meter', title: used !== null ? `${bytes(used)} used` : '' });
  const fill = h('div', { class: 'meter-fill' + (total && free / total < 0.05 ? ' full' : '') });
  fill.style.width = `${total ? pct(used, total) : 0}%`;
  meter.append(fill);

  const sub = [d.filesystem, d.location].filter(Boolean).join(' · ') || d.mount_point;
  const facts = h('div', { class: 'facts' },
    h('span', {}, h('b', { text: bytes(free) }), ' free of ', bytes(total)),
    !isCard && d.file_count ? h('span', {}, h('b', { text: count(d.file_count) }), ' files') : null,
    !isCard && d.used_bytes ? h('span', {}, h('b', { text: bytes(d.used_bytes) }), ' catalogued') : null,
    d.writable === false ? h('span', { text: 'read-only' }) : null);

  return h('article', { class: 'drive' + (isCard ? ' is-card' : ''), 'data-id': d.id, 'data-kind': d.kind },
    h('div', { class: 'drive-head' },
      icon(isCard ? 'card' : 'drive'),
      h('div', { class: 'drive-title' },
        h('div', { class: 'drive-name', text: displayName(d), title: displayName(d) }),
        h('div', { class: 'drive-sub', text: sub, title: d.mount_point })),
      h('span', { class: 'badge' + (isCard ? ' card' : ''), text: isCard ? 'Card' : 'Drive' })),
    meter,
    facts,
    driveState(d),
    isCard ? safetyLine(d.id, 'overview') : null);
}

// A volume left out because another connected one carries its drive id (a clone).
function asideTile(a) {
  return h('article', { class: 'drive', 'data-aside': a.path },
    h('div', { class: 'drive-head' },
      icon('drive'),
      h('div', { class: 'drive-title' },
        h('div', { class: 'drive-name', text: a.name, title: a.name }),
        h('div', { class: 'drive-sub', text: a.path, title: a.path })),
      h('span', { class: 'badge', text: 'Drive' })),
    h('div', { class: 'state warn' },
      h('div', { class: 'state-line' }, h('span', { text: 'Not catalogued' })),
      h('div', { class: 'state-detail', text: a.message })));
}

function renderVolumes(st) {
  const list = $('volumes');
  const vols = st.volumes || [];
  const aside = (st.set_aside || []).map(asideTile);
  const cards = vols.filter((v) => v.kind === 'card').length;
  const drives = vols.length - cards;
  $('volume-count').textContent = st.starting ? '' :
    `${plural(drives, 'drive')}${cards ? ' · ' + plural(cards, 'card') : ''}`;
  if (!vols.length && !aside.length) {
    list.replaceChildren(h('div', { class: 'empty-tile' },
      h('b', { text: st.starting ? 'Looking for drives…' : 'No drives connected' }),
      st.starting ? 'CORVIDA is starting up.' : 'Plug in a backup drive or a camera card and it appears here within a few seconds.'));
    return;
  }
  list.replaceChildren(...vols.map(driveTile), ...aside);
}

function renderActive(st) {
  const jobs = st.active || [];
  $('active-block').hidden = jobs.length === 0;
  $('active').replaceChildren(...jobs.map((j) => jobRow(j)));
}

// ---- This computer

function renderInternal(st) {
  const d = st.internal || {};
  $('internal-name').textContent = displayName(d) || '';
  const parts = [];
  const used = d.total_bytes !== null && d.free_bytes !== null ? d.total_bytes - d.free_bytes : null;
  parts.push(rows([
    ['Disk', d.total_bytes ? `${bytes(d.free_bytes)} free of ${bytes(d.total_bytes)}` : null],
    ['In use', used !== null && d.total_bytes ? `${pct(used, d.total_bytes)}%` : null],
    ['User', st.operator],
  ]));
  if (!st.starting) {
    const paths = d.paths || [];
    parts.push(h('div', { class: 'muted', text: paths.length ? 'Folders catalogued on this computer' : 'No folders of this computer are catalogued. Choose them in Settings.' }));
    if (paths.length) {
      parts.push(h('div', { class: 'folders' }, paths.map((p) => {
        const row = h('div', { class: 'folder' });
        row.innerHTML = ICONS.folder; // fixed markup
        row.append(h('span', { class: 'mono', text: p }));
        return row;
      })));
    }
    if (d.indexing !== null && d.indexing !== undefined)
      parts.push(driveState({ indexing: d.indexing, stage: null }));
    if (st.internal_problem)
      parts.push(driveState({ problem: st.internal_problem }));
  }
  $('internal').replaceChildren(...parts);
}

// ---- Cloud

function renderCloud(st) {
  const s = st.sync || {};
  $('cloud-state').className = 'chip ' + cloudTone(s);
  $('cloud-state').textContent = s.status || '—';
  const parts = [rows([
    ['Waiting to upload', st.starting ? null : plural(s.pending || 0, 'item')],
    ['Set aside', s.stuck ? plural(s.stuck, 'item') : null],
    ['Last upload', s.last_ok ? ago(s.last_ok) : s.enabled ? 'not yet' : null],
  ])];
  if (!s.enabled && !st.starting)
    parts.push(h('p', { class: 'muted', text: 'The catalogue is kept on this computer. Sign in to the studio cloud in Settings to share it with the studio’s phones and other computers.' }));
  if (s.last_error) parts.push(h('p', { class: 'error-text', text: s.last_error }));
  $('cloud').replaceChildren(...parts);
}

// The studio's cloud address as a QR code for phones, when the settings name one.
async function loadPhoneCode() {
  try {
    const res = await fetch('/api/settings', { cache: 'no-store' });
    if (!res.ok) return;
    const settings = await res.json();
    const url = (settings.cloud_url || '').trim();
    if (!url) return;
    $('phone-qr-code').innerHTML = toSVG(encode(url), { title: url });
    $('phone-qr-url').textContent = url;
    $('phone-qr').hidden = false;
  } catch (e) {
    /* no settings route yet, or no answer: no code */
  }
}

// ---- Full Disk Access

function renderAccess(st) {
  const shown = Boolean(st.access_path) && onMac(st);
  $('access-panel').hidden = !shown;
  if (shown) $('access-path').textContent = st.access_path;
}

async function copyAccessPath() {
  const text = $('access-path').textContent;
  try {
    await navigator.clipboard.writeText(text);
    $('copy-access').textContent = 'Copied';
    setTimeout(() => ($('copy-access').textContent = 'Copy path'), 1500);
  } catch (e) {
    const range = document.createRange();
    range.selectNodeContents($('access-path'));
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }
}

export default {
  name: 'overview',
  mount() {
    $('copy-access').addEventListener('click', copyAccessPath);
    loadPhoneCode();
  },
  status(st) {
    renderActive(st);
    renderVolumes(st);
    renderInternal(st);
    renderCloud(st);
    renderAccess(st);
  },
};
