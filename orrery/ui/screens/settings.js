// Settings: this computer's folders to catalogue, card types, volumes to ignore, verification and
// previews, the offload folder and the cloud address, each saved as it changes; the drives taken
// out of the catalogue, with "Add back"; and the data folder.
import { api, button, h, icon, say, toast } from '../shared.js';
import { pickFolder } from '../picker.js';

let root = null;
let current = null; // the settings as last read
const msgs = {}; // key -> its message element

// What each setting is called when a change is confirmed.
const NAMES = {
  internal_paths: 'The folders to catalogue',
  card_types: 'The card types',
  ignore_volumes: 'The volumes to ignore',
  verify_copies: 'Verifying copies',
  scrub_on_plug: 'Checking backups when plugged in',
  write_mhl: 'Writing ASC MHL lists',
  safe_copies: 'The copies a card needs',
  thumbs_enabled: 'Previews',
  thumbs_upload: 'Uploading previews',
  offload_root_folder: 'The offload folder',
  cloud_url: 'The cloud address',
};

const list = (v) => (Array.isArray(v) ? v.filter((e) => typeof e === 'string') : []);

async function load() {
  current = await api('/api/settings');
  draw();
}

// Saves one setting; it takes effect at once, and the screen says so.
async function save(key, value) {
  const msg = msgs[key];
  try {
    await api('/api/settings', { [key]: value });
    current[key] = value;
    draw();
    if (msgs[key]) say(msgs[key], `${NAMES[key]}: saved, in effect now.`, 'ok');
    toast(`${NAMES[key]}: saved, in effect now.`, 'ok');
  } catch (e) {
    if (msg) say(msg, e.message, 'bad');
    toast(e.message, 'bad');
  }
}

function panel(title, key, hint, ...body) {
  const msg = h('span', { class: 'form-msg', role: 'status' });
  if (key) msgs[key] = msg;
  return h('section', { class: 'panel', 'data-setting': key || null },
    h('div', { class: 'panel-head' }, h('h2', { text: title }), hint ? h('span', { class: 'chip', text: hint }) : null),
    ...body, key ? msg : null);
}

function pathRow(text, iconName, actions) {
  return h('div', { class: 'path-item' }, icon(iconName),
    h('code', { class: 'mono tail', title: text }, h('bdi', { dir: 'ltr', text })), ...actions);
}

// A list of texts with remove (and, for ordered lists, up and down) and an input to add one.
function textList(key, { placeholder, ordered, iconName, empty, upper }) {
  const items = list(current[key]);
  const rowsEl = h('div', { class: 'path-list' });
  if (!items.length) rowsEl.append(h('div', { class: 'path-empty muted', text: empty }));
  items.forEach((item, i) => {
    const acts = [];
    if (ordered) {
      const up = button('↑', 'icon-button', () => move(i, -1), { 'aria-label': `Move ${item} up`, disabled: i === 0 });
      const down = button('↓', 'icon-button', () => move(i, 1), { 'aria-label': `Move ${item} down`, disabled: i === items.length - 1 });
      acts.push(up, down);
    }
    acts.push(button('×', 'icon-button', () => save(key, items.filter((_, j) => j !== i)), { 'aria-label': `Remove ${item}` }));
    rowsEl.append(pathRow(item, iconName, acts));
  });
  function move(i, by) {
    const next = items.slice();
    [next[i], next[i + by]] = [next[i + by], next[i]];
    save(key, next);
  }
  const input = h('input', { type: 'text', placeholder, autocomplete: 'off', spellcheck: 'false', 'aria-label': placeholder });
  const add = () => {
    let v = input.value.trim();
    if (upper) v = v.toUpperCase();
    if (!v) return;
    if (items.includes(v)) return say(msgs[key], `${v} is in the list already.`, 'bad');
    save(key, [...items, v]);
  };
  input.addEventListener('keydown', (e) => e.key === 'Enter' && add());
  return [rowsEl, h('div', { class: 'path-row' }, input, button('Add', 'ghost', add))];
}

function folders() {
  const items = list(current.internal_paths);
  const rowsEl = h('div', { class: 'path-list' });
  if (!items.length) rowsEl.append(h('div', { class: 'path-empty muted', text: 'No folder of this computer is catalogued. Drives are, always.' }));
  items.forEach((p, i) =>
    rowsEl.append(pathRow(p, 'internal', [button('×', 'icon-button', () => save('internal_paths', items.filter((_, j) => j !== i)), { 'aria-label': `Stop cataloguing ${p}` })])));
  const add = button('Add folder…', 'ghost', async () => {
    const p = await pickFolder('Catalogue a folder of this computer');
    if (!p) return;
    if (items.includes(p)) return say(msgs.internal_paths, 'That folder is catalogued already.', 'bad');
    save('internal_paths', [...items, p]);
  });
  return panel('Folders of this computer', 'internal_paths', 'Indexed and watched', rowsEl, add);
}

function switches() {
  const box = (key, label, detail, on = true) => {
    const input = h('input', { type: 'checkbox', 'data-key': key });
    input.checked = current[key] === undefined ? on : current[key] !== false;
    input.addEventListener('change', () => save(key, input.checked));
    return h('label', { class: 'check' }, input, h('span', { class: 'check-name', text: label }), h('span', { class: 'muted', text: detail }));
  };
  const el = panel('Copies and previews', null, null,
    h('div', { class: 'check-list' },
      box('verify_copies', 'Verify copies', 'Read every copy back and compare it'),
      box('scrub_on_plug', 'Check backups when plugged in', 'Read the copies on a drive back and find any that changed or went missing'),
      box('write_mhl', 'Write ASC MHL', 'An ascmhl folder with the hash lists in every verified copy', false),
      box('thumbs_enabled', 'Make previews', 'Small pictures of photos and videos'),
      box('thumbs_upload', 'Upload previews', 'So the studio’s phones can see them')));
  const msg = h('span', { class: 'form-msg', role: 'status' });
  for (const k of ['verify_copies', 'scrub_on_plug', 'write_mhl', 'thumbs_enabled', 'thumbs_upload']) msgs[k] = msg;
  el.append(msg);
  return el;
}

// How many drives must hold a verified copy of every file before a card is safe to format.
function safeCopies() {
  const input = h('input', { type: 'number', min: '1', max: '9', step: '1', 'aria-label': 'Copies' });
  input.value = Number.isInteger(current.safe_copies) ? current.safe_copies : 2;
  const apply = () => {
    const n = Number(input.value);
    if (Number.isInteger(n) && n >= 1 && n <= 9) save('safe_copies', n);
    else say(msgs.safe_copies, 'Choose a whole number from 1 to 9.', 'bad');
  };
  input.addEventListener('keydown', (e) => e.key === 'Enter' && apply());
  return panel('Safe to format', 'safe_copies', 'Before a card may be wiped', h('label', { class: 'field' },
    h('span', { class: 'field-label', text: 'Verified copies of every file, each on another drive' }),
    h('div', { class: 'path-row' }, input, button('Save', 'ghost', apply))));
}

function oneText(key, title, hint, label, placeholder) {
  const input = h('input', { type: 'text', placeholder, autocomplete: 'off', spellcheck: 'false', 'aria-label': label });
  input.value = typeof current[key] === 'string' ? current[key] : '';
  const apply = () => save(key, input.value.trim());
  input.addEventListener('keydown', (e) => e.key === 'Enter' && apply());
  return panel(title, key, hint, h('label', { class: 'field' }, h('span', { class: 'field-label', text: label }),
    h('div', { class: 'path-row' }, input, button('Save', 'ghost', apply))));
}

function removedDrives() {
  const items = (Array.isArray(current.removed_drives) ? current.removed_drives : []).filter((d) => d && typeof d === 'object');
  const rowsEl = h('div', { class: 'path-list', id: 'removed-drives' });
  if (!items.length) rowsEl.append(h('div', { class: 'path-empty muted', text: 'No drive is left out.' }));
  const msg = h('span', { class: 'form-msg', role: 'status' });
  for (const d of items) {
    rowsEl.append(h('div', { class: 'path-item' }, icon('drive'),
      h('span', { class: 'check-name', text: d.name || d.id }),
      h('span', { class: 'muted', text: d.removed_at ? `removed ${String(d.removed_at).slice(0, 10)}` : '' }),
      button('Add back', 'small', async () => {
        try {
          await api(`/api/drive/${encodeURIComponent(d.id)}/restore`, {});
          toast(`${d.name || d.id} is catalogued again the next time it is connected.`, 'ok');
          await load();
        } catch (e) {
          say(msg, e.message, 'bad');
        }
      })));
  }
  return panel('Removed drives', null, 'Left alone until added back', rowsEl, msg);
}

function dataFolder() {
  const where = h('code', { class: 'mono', id: 'data-folder-path', text: 'Shown when opened' });
  const msg = h('span', { class: 'form-msg', role: 'status' });
  const open = button('Open', 'ghost', async () => {
    try {
      const r = await api('/api/open-data-folder', {});
      where.textContent = r.path;
      say(msg, 'Opened in the file manager, where the system has one.', 'ok');
    } catch (e) {
      say(msg, e.message, 'bad');
    }
  });
  return panel('Data folder', null, 'Settings, catalogue, log and previews', h('div', { class: 'path-row' }, where, open), msg);
}

function draw() {
  if (!root || !current) return;
  for (const k of Object.keys(msgs)) delete msgs[k];
  root.replaceChildren(
    h('div', { class: 'block-head' }, h('h2', { text: 'Settings' }),
      h('a', { class: 'button ghost small', href: '#account', text: 'Studio account →' })),
    h('div', { class: 'columns settings-grid' },
      folders(),
      panel('Card types', 'card_types', 'Order as offered', ...textList('card_types', { placeholder: 'New card type, e.g. CV', ordered: true, iconName: 'card', empty: 'No card type: card offloads cannot start.', upper: true })),
      panel('Volumes to ignore', 'ignore_volumes', 'Never treated as drives',
        h('p', { class: 'muted', text: 'The system’s own volumes are always ignored: they come back when CORVIDA starts.' }),
        ...textList('ignore_volumes', { placeholder: 'Volume name', iconName: 'drive', empty: 'None.' })),
      switches(),
      safeCopies(),
      oneText('offload_root_folder', 'Card offload folder', 'On every backup drive', 'Top folder', 'Weddings'),
      oneText('cloud_url', 'Studio cloud address', 'Where this computer sends its catalogue', 'Address', 'https://studio.example.workers.dev'),
      removedDrives(),
      dataFolder()));
}

export default {
  name: 'settings',
  mount(el) {
    root = el;
  },
  show() {
    load().catch((e) => root.replaceChildren(h('p', { class: 'error-text', text: e.message })));
  },
};
