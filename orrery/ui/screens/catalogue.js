// The catalogue: every drive ever seen, connected ones first, with its label, place and notes
// (edited in place), its files, when it was last seen and indexed; removing a drive (asked twice,
// the second time by typing its name), the drives removed and their restore, and the clean-up of
// duplicate entries and indexing again; and the folders whose files exist on one drive alone, each
// a click away from a copy form with it as the source.
import { ago, api, bytes, button, count, displayName, go, h, href, icon, lastStatus, plural, say, toast } from '../shared.js';
import { drivesById, isConnected, whereText } from '../drives.js';

let grid = null;
let removedBlock = null;
let removedList = null;
let toolMsg = null;
let countEl = null;
let riskBlock = null;
let riskList = null;
let shown = false;
let stale = true;
let lastVolumes = '';
// Drives whose edit form or removal question is open: a redraw would lose what is typed, so the
// list waits until they close.
const busy = new Set();

// Drives removed in this window, for when the settings cannot be read.
const SESSION_KEY = 'orrery.removed';
function sessionRemoved() {
  try {
    return JSON.parse(sessionStorage.getItem(SESSION_KEY) || '[]');
  } catch (e) {
    return [];
  }
}
function keepRemoved(list) {
  sessionStorage.setItem(SESSION_KEY, JSON.stringify(list));
}

async function load() {
  stale = false;
  try {
    const map = await drivesById(true);
    render([...map.values()]);
  } catch (e) {
    grid.replaceChildren(h('div', { class: 'empty-tile' }, h('b', { text: 'The catalogue can’t be read' }), e.message));
  }
  loadRemoved();
  loadAtRisk();
}

function refreshSoon() {
  if (busy.size) {
    stale = true;
    return;
  }
  if (shown) load();
  else stale = true;
}

// ---- One drive

function facts(d) {
  const connected = isConnected(d);
  return h('div', { class: 'facts' },
    h('span', {}, h('b', { text: count(d.file_count) }), ' files'),
    h('span', {}, h('b', { text: bytes(d.used_bytes || 0) }), ' catalogued'),
    d.total_bytes ? h('span', {}, bytes(d.total_bytes), ' drive') : null,
    connected ? null : h('span', { text: d.last_seen ? `last seen ${ago(d.last_seen)}` : 'never seen connected' }),
    h('span', { text: d.last_indexed ? `indexed ${ago(d.last_indexed)}` : 'not indexed yet' }));
}

function editForm(d, card, done) {
  const label = h('input', { type: 'text', value: d.label || '', placeholder: d.volume_name || '', 'data-field': 'label', autocomplete: 'off' });
  const location = h('input', { type: 'text', value: d.location || '', placeholder: 'Shelf, cabinet, room…', 'data-field': 'location', autocomplete: 'off' });
  const notes = h('textarea', { 'data-field': 'notes', placeholder: 'What is on it, who has it…' });
  notes.value = d.notes || '';
  const msg = h('span', { class: 'form-msg', role: 'status' });
  const save = button('Save', 'primary small', async () => {
    save.disabled = true;
    try {
      await api(`/api/drive/${encodeURIComponent(d.id)}`, { label: label.value.trim(), location: location.value.trim(), notes: notes.value.trim() });
      done(true);
    } catch (e) {
      say(msg, e.message, 'bad');
      save.disabled = false;
    }
  }, { 'data-action': 'save' });
  const form = h('div', { class: 'edit-form' },
    h('label', { class: 'field' }, h('span', { class: 'field-label', text: 'Name' }), label),
    h('label', { class: 'field' }, h('span', { class: 'field-label', text: 'Location' }), location),
    h('label', { class: 'field' }, h('span', { class: 'field-label', text: 'Notes' }), notes),
    h('div', { class: 'form-foot' }, msg, h('span', { class: 'drive-actions' },
      button('Cancel', 'small ghost', () => done(false)), save)));
  form.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && ev.target.tagName === 'INPUT') save.click();
    if (ev.key === 'Escape') done(false);
  });
  setTimeout(() => label.focus(), 0);
  return form;
}

// The first question, then the typed name.
function removeBox(d, done) {
  const name = displayName(d);
  const box = h('div', { class: 'confirm-box', 'data-step': '1' });
  const first = () => box.replaceChildren(
    h('p', {}, 'Remove ', h('b', { text: name }), ' from the catalogue? Its ',
      plural(d.file_count || 0, 'file'), ' are forgotten here and in the studio’s cloud. Nothing on the drive itself changes.'),
    h('div', { class: 'drive-actions' },
      button('Keep it', 'small ghost', () => done(false)),
      button('Continue…', 'small danger', second, { 'data-action': 'remove-continue' })));
  const second = () => {
    box.dataset.step = '2';
    const typed = h('input', { type: 'text', placeholder: name, 'data-field': 'confirm', autocomplete: 'off', spellcheck: 'false' });
    const skip = h('input', { type: 'checkbox', checked: true, 'data-field': 'skip' });
    const msg = h('span', { class: 'form-msg', role: 'status' });
    const go = button('Remove', 'small danger', async () => {
      go.disabled = true;
      try {
        const r = await api(`/api/drive/${encodeURIComponent(d.id)}/remove`, { confirm: typed.value, skip: skip.checked });
        const list = sessionRemoved().filter((x) => x.id !== d.id);
        if (skip.checked) list.push({ id: d.id, name: r.name || name, removed_at: new Date().toISOString() });
        keepRemoved(list);
        toast(`${r.name || name} removed from the catalogue: ${plural(r.files || 0, 'file')} forgotten. Nothing on the drive changed.`, 'ok');
        done(true);
      } catch (e) {
        say(msg, e.message, 'bad');
        go.disabled = false;
        typed.focus();
      }
    }, { 'data-action': 'remove-confirm' });
    typed.addEventListener('keydown', (ev) => ev.key === 'Enter' && go.click());
    box.replaceChildren(
      h('p', {}, 'To confirm, type the drive’s name: ', h('b', { text: name })),
      typed,
      h('label', { class: 'check' }, skip, h('span', { text: 'Keep it out of the catalogue when it is plugged in again' })),
      h('div', { class: 'form-foot' }, msg, h('span', { class: 'drive-actions' }, button('Cancel', 'small ghost', () => done(false)), go)));
    typed.focus();
  };
  first();
  return box;
}

function driveCard(d) {
  const connected = isConnected(d);
  const card = h('article', { class: 'drive catalogue-drive' + (connected ? '' : ' offline'), 'data-id': d.id });
  const extra = h('div', { class: 'drive-extra' });
  const close = (changed) => {
    busy.delete(d.id);
    extra.replaceChildren();
    actions.hidden = false;
    if (changed || stale) refreshSoon();
  };
  const open = (what) => {
    busy.add(d.id);
    actions.hidden = true;
    extra.replaceChildren(what === 'edit' ? editForm(d, card, close) : removeBox(d, close));
  };
  const actions = h('div', { class: 'drive-actions' },
    h('a', { class: 'button small', href: href('drive', [d.id]), 'data-action': 'open' }, 'Browse'),
    button('Edit', 'small ghost', () => open('edit'), { 'data-action': 'edit' }),
    connected ? button('Index again', 'small ghost', async () => {
      try {
        await api('/api/reindex', { drive_id: d.id });
        toast(`${displayName(d)} is being indexed again.`, 'ok');
      } catch (e) {
        toast(e.message, 'bad');
      }
    }, { 'data-action': 'reindex' }) : null,
    // This computer's own disk stays; its folders are chosen in the settings.
    d.kind === 'internal' ? null : button('Remove…', 'small ghost', () => open('remove'), { 'data-action': 'remove' }));
  const sub = [d.location, d.volume_name !== displayName(d) ? d.volume_name : null, d.filesystem]
    .filter(Boolean).join(' · ');
  card.append(...[
    h('div', { class: 'drive-head' },
      icon(d.kind === 'internal' ? 'internal' : 'drive'),
      h('a', { class: 'drive-title drive-link', href: href('drive', [d.id]) },
        h('div', { class: 'drive-name', text: displayName(d), title: displayName(d) }),
        h('div', { class: 'drive-sub', text: sub || (connected ? d.mount_point : 'no place noted') || '' })),
      h('span', { class: 'badge' + (connected ? ' ok' : ''), 'data-state': connected ? 'connected' : 'offline', text: connected ? 'Connected' : 'On the shelf' })),
    facts(d),
    d.notes ? h('div', { class: 'notes', text: d.notes }) : null,
    actions,
    extra].filter(Boolean));
  return card;
}

function render(list) {
  const external = list.filter((d) => d.kind !== 'internal');
  const mine = list.filter((d) => d.kind === 'internal');
  const connected = external.filter(isConnected).length;
  countEl.textContent = `${plural(external.length, 'drive')} · ${count(connected)} connected`;
  if (!list.length) {
    grid.replaceChildren(h('div', { class: 'empty-tile' }, h('b', { text: 'No drives yet' }),
      'Every drive plugged into this computer is listed here, also when it is back on the shelf.'));
    return;
  }
  grid.replaceChildren(...external.concat(mine).map(driveCard));
}

// ---- Files at risk

// Where a connected drive (or this computer's disk) is mounted now; null when it is not.
function mountOf(id) {
  const st = lastStatus();
  if (!st) return null;
  const vol = (st.volumes || []).find((v) => v.id === id) || (st.internal && st.internal.id === id ? st.internal : null);
  return vol ? vol.mount_point : null;
}

function riskRow(f) {
  const mount = f.connected ? mountOf(f.drive_id) : null;
  const where = f.connected ? 'connected' : f.location ? `on the shelf: ${f.location}` : 'not connected';
  const source = mount ? (mount.endsWith('/') ? mount : mount + '/') + f.folder : null;
  return h('div', { class: 'removed-row', 'data-folder': f.folder, 'data-drive': f.drive_id },
    icon('folder'),
    h('div', { class: 'grow' },
      h('a', { href: href('drive', [f.drive_id], { folder: f.folder }) }, h('b', { text: f.folder || '(top)' })),
      h('div', { class: 'muted', text: `${f.drive_name} (${where}) · ${plural(f.files, 'file')} · ${bytes(f.bytes)} · on this drive only` })),
    source
      ? button('Copy…', 'small', () => go('copy', [], { source }), { 'data-action': 'copy-at-risk' })
      : null);
}

async function loadAtRisk() {
  let list;
  try {
    list = await api('/api/at-risk');
  } catch (e) {
    riskBlock.hidden = false;
    riskList.replaceChildren(h('span', { class: 'error-text', text: e.message }));
    return;
  }
  riskBlock.hidden = !list.length;
  const rest = list.length > 200 ? h('div', { class: 'muted', text: `and ${plural(list.length - 200, 'more folder')}` }) : null;
  riskList.replaceChildren(...list.slice(0, 200).map(riskRow), ...(rest ? [rest] : []));
}

// ---- Removed drives

async function loadRemoved() {
  let list = null;
  try {
    const settings = await api('/api/settings');
    if (settings && Array.isArray(settings.removed_drives)) list = settings.removed_drives;
  } catch (e) {
    /* the settings cannot be read here: what this window removed is listed */
  }
  if (list === null) list = sessionRemoved();
  removedBlock.hidden = !list.length;
  removedList.replaceChildren(...list.slice().reverse().map((r) => {
    const msg = h('span', { class: 'form-msg' });
    return h('div', { class: 'removed-row', 'data-id': r.id },
      h('div', { class: 'grow' }, h('b', { text: r.name || r.id }),
        h('div', { class: 'muted', text: `Removed ${ago(r.removed_at) || ''} · kept out when plugged in` })),
      msg,
      button('Restore', 'small', async (ev) => {
        ev.currentTarget.disabled = true;
        try {
          await api(`/api/drive/${encodeURIComponent(r.id)}/restore`, {});
          keepRemoved(sessionRemoved().filter((x) => x.id !== r.id));
          toast(`${r.name || r.id} comes back into the catalogue the next time it is plugged in.`, 'ok');
          loadRemoved();
        } catch (e) {
          say(msg, e.message, 'bad');
        }
      }, { 'data-action': 'restore' }));
  }));
}

// ---- Tools

async function dedupe(ev) {
  const b = ev.currentTarget;
  b.disabled = true;
  say(toolMsg, 'Looking for duplicate entries…');
  try {
    const r = await api('/api/dedupe', {});
    if (!r.removed) say(toolMsg, 'No duplicate drive entries found.', 'ok');
    else {
      say(toolMsg, `Removed ${plural(r.removed, 'duplicate drive entry', 'duplicate drive entries')} ` +
        `(${count(r.local)} here, ${count(r.cloud)} in the cloud). Nothing on any drive was touched.`, 'ok');
      refreshSoon();
    }
  } catch (e) {
    say(toolMsg, e.message, 'bad');
  } finally {
    b.disabled = false;
  }
}

async function reindexAll(ev) {
  const b = ev.currentTarget;
  b.disabled = true;
  try {
    await api('/api/reindex', {});
    say(toolMsg, 'Every connected drive and this computer are being indexed again.', 'ok');
  } catch (e) {
    say(toolMsg, e.message, 'bad');
  } finally {
    b.disabled = false;
  }
}

export default {
  name: 'catalogue',
  mount(el) {
    countEl = h('span', { class: 'muted' });
    toolMsg = h('span', { class: 'form-msg', id: 'catalogue-msg', role: 'status' });
    grid = h('div', { class: 'grid', id: 'catalogue-drives' });
    removedList = h('div', { class: 'removed-list' });
    removedBlock = h('section', { class: 'block', id: 'removed-drives', hidden: true },
      h('div', { class: 'block-head' }, h('h2', { text: 'Removed drives' }),
        h('span', { class: 'muted', text: 'kept out of the catalogue until restored' })),
      removedList);
    riskList = h('div', { class: 'removed-list', id: 'at-risk-list' });
    riskBlock = h('section', { class: 'block', id: 'at-risk', hidden: true },
      h('div', { class: 'block-head' }, h('h2', { text: 'Files at risk' }),
        h('span', { class: 'muted', text: 'folders whose files are on no other drive, largest first' })),
      riskList);
    el.replaceChildren(
      h('section', { class: 'block' },
        h('div', { class: 'block-head' }, h('h2', { text: 'Every drive' }), countEl,
          h('div', { class: 'toolbar' }, toolMsg,
            button('Tidy duplicate entries', 'small ghost', dedupe, { 'data-action': 'dedupe' }),
            button('Index all again', 'small ghost', reindexAll, { 'data-action': 'reindex-all' }))),
        grid),
      riskBlock,
      removedBlock);
  },
  show() {
    shown = true;
    if (stale || !busy.size) load();
  },
  hide() {
    shown = false;
  },
  status(st) {
    // A drive plugged in or ejected, or an index run ending, changes the list.
    const sig = JSON.stringify((st.volumes || []).map((v) => [v.id, v.indexing === null || v.indexing === undefined, v.last_indexed]));
    if (sig !== lastVolumes) {
      lastVolumes = sig;
      refreshSoon();
    }
  },
};
