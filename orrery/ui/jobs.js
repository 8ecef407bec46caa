// Copies as the screens show them: a running job with its progress and cancel button, a finished
// one with its pictures, reveal and retry, and the previews of a job's copied files.
import { api, baseName, button, bytes, count, ago, h, isMedia, lastStatus, pct, plural, progress, say, thumbTile, toast } from './shared.js';

// Cancelling takes two clicks: the first arms the button for a few seconds. Kept by job id,
// since the rows are drawn anew at every change of the status.
const armed = new Map();
const ARM_MS = 4000;

function cancelButton(j) {
  const isArmed = armed.has(j.id) && Date.now() - armed.get(j.id) < ARM_MS;
  const b = h('button', { class: 'button small' + (isArmed ? ' danger' : ''), type: 'button',
    'data-action': 'cancel', text: isArmed ? 'Stop this copy?' : 'Cancel' });
  b.addEventListener('click', async () => {
    if (!(armed.has(j.id) && Date.now() - armed.get(j.id) < ARM_MS)) {
      armed.set(j.id, Date.now());
      b.classList.add('danger');
      b.textContent = 'Stop this copy?';
      setTimeout(() => {
        if (b.isConnected && armed.has(j.id)) {
          armed.delete(j.id);
          b.classList.remove('danger');
          b.textContent = 'Cancel';
        }
      }, ARM_MS);
      return;
    }
    armed.delete(j.id);
    b.disabled = true;
    b.textContent = 'Stopping…';
    try {
      const r = await api(`/api/cancel/${encodeURIComponent(j.id)}`, {});
      if (!r.ok) b.textContent = 'Already ended';
    } catch (e) {
      b.disabled = false;
      b.textContent = 'Cancel';
      toast(e.message, 'bad');
    }
  });
  return b;
}

// One running job of the status; `strip` is a persistent element with previews of its latest
// pictures.
export function jobRow(j, strip) {
  const detected = j.mode === 'detected';
  const verifying = j.status === 'verifying';
  const title = j.title || (detected ? 'Files arriving' : 'Copy');
  const percent = detected ? null : pct(j.done_bytes, j.total_bytes);
  const what = detected
    ? `${plural(j.done_files || j.total_files, 'file')} · ${bytes(j.done_bytes || j.total_bytes)}`
    : `${count(j.done_files)} of ${plural(j.total_files, 'file')} · ${bytes(j.done_bytes)} of ${bytes(j.total_bytes)}`;
  const speed = j.speed_bps > 0 ? `${bytes(j.speed_bps)}/s` : '';
  const label = detected ? 'Detected copy' : verifying ? `Verifying ${percent}%` : `Copying ${percent}%`;
  const row = h('div', { class: 'job' + (verifying ? ' verifying' : '') + (detected ? ' detected' : ''), 'data-id': j.id },
    h('div', { class: 'job-line' }, h('span', { class: 'job-title', text: title }),
      h('span', { class: 'job-right' }, h('span', { class: 'muted', text: label }),
        detected ? null : cancelButton(j))),
    progress(percent),
    h('div', { class: 'job-line muted' }, h('span', { class: 'job-current', text: j.current_file || what }),
      h('span', { text: speed })));
  if (j.current_file) row.append(h('div', { class: 'job-line muted small' }, h('span', { text: what })));
  if (strip) row.append(strip);
  return row;
}

// ---- Previews of copied files

// The connected drive (or this computer's disk) that holds an absolute path: the longest mount
// point that is a prefix of it.
export function driveOf(path) {
  const st = lastStatus() || {};
  let best = null;
  let bestPrefix = '';
  for (const d of [...(st.volumes || []), st.internal]) {
    if (!d || !d.mount_point) continue;
    const prefix = d.mount_point.endsWith('/') ? d.mount_point : d.mount_point + '/';
    if (path.startsWith(prefix) && prefix.length > bestPrefix.length) {
      best = d;
      bestPrefix = prefix;
    }
  }
  return best ? { id: best.id, rel: path.slice(bestPrefix.length) } : null;
}

// The preview of one item of a job, where it was copied to.
export function itemTile(item) {
  const path = item.dest || item.src;
  const drive = driveOf(path);
  return thumbTile({ name: baseName(path), size: item.size, drive: drive && drive.id,
    path: drive && drive.rel, title: path });
}

// The photos and videos among a job's items, one per source file (each destination lists it
// again), the last `max` of them.
export async function jobPictures(id, max) {
  const items = await api(`/api/job/${encodeURIComponent(id)}/items`);
  const seen = new Set();
  const out = [];
  for (const it of items || []) {
    const path = it.dest || it.src || '';
    if (!isMedia(baseName(path)) || seen.has(it.src)) continue;
    seen.add(it.src);
    out.push(it);
  }
  return out.slice(-max);
}

// ---- Copies listed after the fact

const STATUS_TEXT = {
  queued: ['Queued', 'busy'], copying: ['Copying', 'busy'], verifying: ['Verifying', 'busy'],
  done: ['Done', 'ok'], failed: ['Failed', 'bad'], cancelled: ['Cancelled', 'warn'], detected: ['Detected', ''],
};
const MODE_TEXT = { copy: 'Copy', card_offload: 'Card offload', detected: 'Copied outside CORVIDA' };

// One job of /api/jobs; `running` when the status lists it as active. `retried` is called once
// a retry has started.
export function historyRow(j, running, retried) {
  let [label, tone] = STATUS_TEXT[j.status] || [j.status || '—', ''];
  if (j.status === 'done' && j.verified) label = 'Verified';
  const msg = h('span', { class: 'form-msg' });
  const pics = h('div', { class: 'thumbs' });
  pics.hidden = true;
  const actions = h('div', { class: 'job-actions' });
  if (j.mode !== 'detected') {
    actions.append(button('Pictures', 'small ghost', async (ev) => {
      const b = ev.currentTarget;
      if (!pics.hidden) {
        pics.hidden = true;
        b.classList.remove('on');
        return;
      }
      b.classList.add('on');
      pics.hidden = false;
      pics.replaceChildren(h('span', { class: 'muted', text: 'Loading…' }));
      try {
        const items = await jobPictures(j.id, 60);
        pics.replaceChildren(...(items.length ? items.map(itemTile)
          : [h('span', { class: 'muted', text: 'No photos or videos in this copy.' })]));
      } catch (e) {
        pics.replaceChildren(h('span', { class: 'error-text', text: e.message }));
      }
    }, { 'data-action': 'pictures' }));
  }
  if ((j.dest_paths || []).length) {
    actions.append(button('Show', 'small ghost', async () => {
      try {
        await api('/api/reveal', { path: j.dest_paths[0] });
      } catch (e) {
        say(msg, e.message, 'bad');
      }
    }, { 'data-action': 'reveal', title: j.dest_paths[0] }));
  }
  // A verified copy's ASC MHL list, one per destination.
  if (j.mode !== 'detected' && j.status === 'done' && j.verified && !running) {
    const dests = j.dest_paths || [];
    dests.forEach((p, i) => actions.append(h('a', {
      class: 'button small ghost',
      href: `/api/job/${encodeURIComponent(j.id)}/mhl?dest=${i}`,
      download: '',
      title: `ASC MHL list of ${p}`,
      'data-action': 'mhl',
      text: dests.length > 1 ? `ASC MHL ${i + 1}` : 'ASC MHL',
    })));
  }
  if (j.mode !== 'detected' && !running) {
    actions.append(button('Retry', 'small', async (ev) => {
      const b = ev.currentTarget;
      b.disabled = true;
      try {
        await api(`/api/retry/${encodeURIComponent(j.id)}`, {});
        say(msg, 'Started again. Files already copied are skipped.', 'ok');
        retried();
      } catch (e) {
        say(msg, e.message, 'bad');
      } finally {
        b.disabled = false;
      }
    }, { 'data-action': 'retry' }));
  }
  const files = j.mode === 'detected' ? plural(j.done_files, 'file')
    : `${count(j.done_files)} of ${plural(j.total_files, 'file')}`;
  const problem = j.error
    ? h('div', { class: j.status === 'done' ? 'note' : 'error-text', text: j.error }) : null;
  return h('article', { class: 'job history', 'data-id': j.id, 'data-status': j.status || '' },
    h('div', { class: 'job-line' },
      h('span', { class: 'job-title', text: j.title || MODE_TEXT[j.mode] || 'Copy' }),
      h('span', { class: 'chip ' + tone, text: running ? 'Running' : label })),
    h('div', { class: 'job-line muted' },
      h('span', { text: `${MODE_TEXT[j.mode] || j.mode} · ${files} · ${bytes(j.done_bytes)}` }),
      h('span', { text: ago(j.finished_at || j.started_at) || '' })),
    (j.dest_paths || []).length ? h('div', { class: 'job-dests' },
      (j.dest_paths || []).map((p) => h('code', { class: 'mono', text: p }))) : null,
    problem,
    h('div', { class: 'job-line' }, msg, actions),
    pics);
}
