// The control panel page: polls /api/status and draws the connected drives and cards, indexing,
// running copies, this computer's disk, the cloud and the Full Disk Access path; the copy screen
// starts copies and card offloads (folders chosen in a picker over /api/browse), follows them with
// previews of their pictures, and cancels, retries and lists them. Later screens (catalogue,
// history, settings) have their sections in index.html.
(function () {
  'use strict';

  const POLL_MS = 1500;
  const $ = (id) => document.getElementById(id);

  // ---- Small helpers

  // Builds an element: h('div', {class: 'x', text: 'y'}, child, ...). Text always goes in as
  // text, never as markup.
  function h(tag, attrs, ...children) {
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

  const ICONS = {
    drive:
      '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="5" width="18" height="14" rx="3"/><path d="M3 14h18"/><circle cx="17" cy="16.5" r=".6" fill="currentColor"/></svg>',
    card:
      '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M7 3h8l4 4v12a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z"/><path d="M9 3v4M12 3v4M15 3v4"/></svg>',
    internal:
      '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/></svg>',
    folder:
      '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>',
  };

  function icon(name) {
    const span = h('span', { class: 'drive-icon' });
    span.innerHTML = ICONS[name]; // fixed markup of this file, never data
    return span;
  }

  // Sizes in decimal units, as the rest of the program writes them.
  function bytes(n) {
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

  const count = (n) => Number(n || 0).toLocaleString('en-US');
  const plural = (n, one, many) => `${count(n)} ${n === 1 ? one : many || one + 's'}`;

  function ago(iso) {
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

  const displayName = (d) => (d.label ? d.label : d.volume_name) || d.id;
  const pct = (done, total) => (total > 0 ? Math.min(100, Math.floor((100 * done) / total)) : 0);

  function progress(percent) {
    const bar = h('div', { class: 'progress' + (percent === null ? ' indeterminate' : '') });
    const fill = h('div', { class: 'progress-fill' });
    if (percent !== null) fill.style.width = `${percent}%`;
    bar.append(fill);
    return bar;
  }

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
      driveState(d));
  }

  function renderVolumes(st) {
    const list = $('volumes');
    const vols = st.volumes || [];
    const cards = vols.filter((v) => v.kind === 'card').length;
    const drives = vols.length - cards;
    $('volume-count').textContent = st.starting ? '' :
      `${plural(drives, 'drive')}${cards ? ' · ' + plural(cards, 'card') : ''}`;
    if (!vols.length) {
      list.replaceChildren(h('div', { class: 'empty-tile' },
        h('b', { text: st.starting ? 'Looking for drives…' : 'No drives connected' }),
        st.starting ? 'CORVIDA is starting up.' : 'Plug in a backup drive or a camera card and it appears here within a few seconds.'));
      return;
    }
    list.replaceChildren(...vols.map(driveTile));
  }

  // ---- Copies in progress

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

  // One running job; `strip` is a persistent element with previews of its latest pictures.
  function jobRow(j, strip) {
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

  function renderActive(st) {
    const jobs = st.active || [];
    $('active-block').hidden = jobs.length === 0;
    $('active').replaceChildren(...jobs.map((j) => jobRow(j)));
  }

  // ---- This computer

  function rows(pairs) {
    const dl = h('dl', { class: 'rows' });
    for (const [k, v] of pairs) if (v !== null && v !== undefined && v !== '') dl.append(h('dt', { text: k }), h('dd', {}, v));
    return dl;
  }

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

  function cloudTone(sync) {
    if (!sync || sync.status === 'starting' || sync.status === 'off') return '';
    if (sync.status === 'online') return 'ok';
    if (sync.status === 'error' || sync.status === 'sign in again') return 'bad';
    if (!sync.enabled) return '';
    return 'warn';
  }

  function renderCloud(st) {
    const s = st.sync || {};
    const tone = cloudTone(s);
    const status = s.status || '—';
    $('cloud-state').className = 'chip ' + tone;
    $('cloud-state').textContent = status;
    $('cloud-pill').className = 'pill ' + tone;
    $('cloud-pill-text').textContent = s.enabled ? `Cloud: ${status}` : 'Local only';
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
      if (!url || !window.OrreryQR) return;
      const qr = window.OrreryQR.encode(url);
      $('phone-qr-code').innerHTML = window.OrreryQR.toSVG(qr, { title: url });
      $('phone-qr-url').textContent = url;
      $('phone-qr').hidden = false;
    } catch (e) {
      /* no settings route yet, or no answer: no code */
    }
  }

  // ---- Talking to the server

  // The JSON answer of a route (POST when a body is given); a failure throws an Error carrying
  // the server's own message.
  async function api(path, body) {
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
  function toast(text, tone) {
    const t = $('toast');
    t.textContent = text;
    t.className = 'toast ' + (tone || '');
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => (t.hidden = true), 5000);
  }

  function say(el, text, tone) {
    el.textContent = text || '';
    el.className = 'form-msg ' + (tone || '');
  }

  function button(text, cls, onClick, attrs) {
    const b = h('button', { class: 'button ' + (cls || ''), type: 'button', text, ...(attrs || {}) });
    b.addEventListener('click', onClick);
    return b;
  }

  // ---- Thumbnails

  // The photo and video names the thumbnail maker handles.
  const MEDIA = new Set(('arw cr2 cr3 dng gif jpg jpeg nef nrw orf pef png psd raf rw2 srw tif tiff ' +
    'heic heif webp 3gp avi crm m4v mov mp4 mts mxf m2ts').split(' '));
  const baseName = (p) => String(p || '').slice(String(p || '').lastIndexOf('/') + 1);
  function isMedia(name) {
    const dot = name.lastIndexOf('.');
    return dot >= 0 && MEDIA.has(name.slice(dot + 1).toLowerCase());
  }

  let lastStatus = null;

  // The connected drive (or this computer's disk) that holds an absolute path: the longest mount
  // point that is a prefix of it.
  function driveOf(path) {
    const st = lastStatus || {};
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

  // The preview of a copied file: its name and size name the picture; the drive and the path on
  // it let the server make it when it is not made yet.
  function thumbUrl(path, size) {
    const q = new URLSearchParams({ n: baseName(path), s: String(size || 0) });
    const drive = driveOf(path);
    if (drive) {
      q.set('d', drive.id);
      q.set('p', drive.rel);
    }
    return '/api/thumb?' + q.toString();
  }

  function thumbTile(item) {
    const path = item.dest || item.src;
    const img = h('img', { alt: '', loading: 'lazy', decoding: 'async', src: thumbUrl(path, item.size) });
    const tile = h('figure', { class: 'thumb', title: path }, img,
      h('figcaption', { text: baseName(path) }));
    img.addEventListener('error', () => tile.classList.add('missing'));
    return tile;
  }

  // The photos and videos among a job's items, one per source file (each destination lists it
  // again), the last `max` of them.
  function mediaItems(items, max) {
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

  // ---- Copy screen: running jobs with their latest pictures

  const strips = new Map(); // job id -> { el, sig }
  const STRIP_MAX = 8;

  function stripFor(id) {
    if (!strips.has(id)) strips.set(id, { el: h('div', { class: 'thumbs strip' }), sig: '' });
    return strips.get(id).el;
  }

  async function refreshStrips() {
    if (!copyVisible() || !lastStatus) return;
    const running = (lastStatus.active || []).filter((j) => j.mode !== 'detected');
    for (const id of strips.keys()) if (!running.some((j) => j.id === id)) strips.delete(id);
    for (const j of running) {
      try {
        const items = mediaItems(await api(`/api/job/${encodeURIComponent(j.id)}/items`), STRIP_MAX);
        const entry = strips.get(j.id);
        const sig = items.map((i) => i.src).join('\n');
        if (!entry || entry.sig === sig) continue;
        entry.sig = sig;
        entry.el.replaceChildren(...items.map(thumbTile));
      } catch (e) {
        /* the next turn tries again */
      }
    }
  }

  let runningIds = '';
  function renderCopyActive(st) {
    const jobs = st.active || [];
    $('copy-active-block').hidden = jobs.length === 0;
    $('copy-active-count').textContent = jobs.length ? plural(jobs.length, 'job') : '';
    $('copy-active').replaceChildren(...jobs.map((j) => jobRow(j, j.mode === 'detected' ? null : stripFor(j.id))));
    const ids = jobs.map((j) => j.id).join(' ');
    if (ids !== runningIds) {
      runningIds = ids;
      if (copyVisible()) {
        loadHistory();
        refreshStrips();
      } else {
        historyStale = true;
      }
    }
  }

  // ---- Copy screen: recent copies

  let historyStale = true;
  const STATUS_TEXT = {
    queued: ['Queued', 'busy'], copying: ['Copying', 'busy'], verifying: ['Verifying', 'busy'],
    done: ['Done', 'ok'], failed: ['Failed', 'bad'], cancelled: ['Cancelled', 'warn'], detected: ['Detected', ''],
  };
  const MODE_TEXT = { copy: 'Copy', card_offload: 'Card offload', detected: 'Copied outside CORVIDA' };

  async function loadHistory() {
    historyStale = false;
    try {
      renderHistory(await api('/api/jobs?limit=30'));
    } catch (e) {
      $('recent-jobs').replaceChildren(h('div', { class: 'empty-tile' }, h('b', { text: 'Copies can’t be listed' }), e.message));
    }
  }

  function historyRow(j, running) {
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
          const items = mediaItems(await api(`/api/job/${encodeURIComponent(j.id)}/items`), 60);
          pics.replaceChildren(...(items.length ? items.map(thumbTile)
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
    if (j.mode !== 'detected' && !running) {
      actions.append(button('Retry', 'small', async (ev) => {
        const b = ev.currentTarget;
        b.disabled = true;
        try {
          await api(`/api/retry/${encodeURIComponent(j.id)}`, {});
          say(msg, 'Started again. Files already copied are skipped.', 'ok');
          loadHistory();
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

  // While a listed copy is still under way, the list is read again now and then: a short copy
  // can start and end between two polls of the status.
  const UNFINISHED = new Set(['queued', 'copying', 'verifying']);
  let historyTimer = null;
  let historyRows = new Map(); // job id -> { sig, el }

  function renderHistory(jobs) {
    clearTimeout(historyTimer);
    if (jobs.some((j) => UNFINISHED.has(j.status) && j.mode !== 'detected')) {
      historyTimer = setTimeout(() => (copyVisible() ? loadHistory() : (historyStale = true)), 2000);
    }
    const running = new Set(((lastStatus && lastStatus.active) || []).map((j) => j.id));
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
      const row = old && old.sig === sig ? old : { sig, el: historyRow(j, running.has(j.id)) };
      kept.set(j.id, row);
      return row.el;
    }));
    historyRows = kept;
  }

  // ---- Copy screen: the folder picker

  const picker = { resolve: null, path: '', last: '' };

  function parentOf(path) {
    const p = path.replace(/\/+$/, '');
    const i = p.lastIndexOf('/');
    return i < 0 ? '' : i === 0 ? '/' : p.slice(0, i);
  }

  // Opens the picker; resolves with the chosen folder, or null.
  function pickFolder(title) {
    $('picker-title').textContent = title;
    return new Promise((resolve) => {
      picker.resolve = resolve;
      $('picker').showModal();
      browseTo(picker.last);
    });
  }

  function closePicker(result) {
    const resolve = picker.resolve;
    picker.resolve = null;
    if ($('picker').open) $('picker').close();
    if (resolve) resolve(result);
  }

  async function browseTo(path) {
    picker.path = path;
    const list = $('picker-list');
    $('picker-where').replaceChildren(h('bdi', { dir: 'ltr', text: path || 'Drives and folders' }));
    $('picker-up').disabled = !path;
    $('picker-choose').disabled = true;
    $('picker-info').textContent = '';
    list.replaceChildren(h('div', { class: 'picker-empty muted', text: 'Loading…' }));
    let b;
    try {
      b = await api('/api/browse?path=' + encodeURIComponent(path));
    } catch (e) {
      if (picker.path !== path) return;
      if (path && e.message === 'Not a folder') {
        browseTo(''); // gone since last time: back to the start
        return;
      }
      list.replaceChildren(h('div', { class: 'picker-empty error-text', text: e.message }));
      return;
    }
    if (picker.path !== path) return; // another folder was opened meanwhile
    $('picker-choose').disabled = !path;
    const rows = (b.dirs || []).map((d) => {
      const kind = d.kind === 'card' ? 'card' : d.kind === 'internal' ? 'internal' : d.kind ? 'drive' : 'folder';
      const row = h('button', { class: 'picker-row', type: 'button', role: 'option', title: d.path },
        icon(kind), h('span', { class: 'picker-name', text: d.name }),
        d.kind ? h('span', { class: 'muted mono picker-sub', text: d.path }) : null);
      row.addEventListener('click', () => browseTo(d.path));
      return row;
    });
    list.replaceChildren(...(rows.length ? rows : [h('div', { class: 'picker-empty muted', text: 'No folders in here.' })]));
    $('picker-info').textContent = path
      ? `${plural((b.dirs || []).length, 'folder')} · ${plural(b.files || 0, 'file')}`
      : 'Choose a drive or a folder to open it.';
  }

  $('picker-up').addEventListener('click', () => browseTo(parentOf(picker.path)));
  $('picker-cancel').addEventListener('click', () => closePicker(null));
  $('picker-close').addEventListener('click', () => closePicker(null));
  $('picker-choose').addEventListener('click', () => {
    picker.last = picker.path;
    closePicker(picker.path);
  });
  $('picker').addEventListener('close', () => closePicker(null));

  // ---- Copy screen: copying folders

  const copyForm = { sources: [], dests: [] };

  function renderPaths(el, paths, emptyText) {
    if (!paths.length) {
      el.replaceChildren(h('div', { class: 'path-empty muted', text: emptyText }));
      return;
    }
    el.replaceChildren(...paths.map((p, i) => {
      const drive = driveOf(p);
      const vol = drive && lastStatus ? (lastStatus.volumes || []).find((v) => v.id === drive.id) : null;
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

  $('copy-add-source').addEventListener('click', () => addPath(copyForm.sources, 'Choose a folder to copy'));
  $('copy-add-dest').addEventListener('click', () => addPath(copyForm.dests, 'Choose where the copy goes'));
  $('copy-start').addEventListener('click', async () => {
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
  });

  // ---- Copy screen: card offload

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

  for (const id of ['offload-date', 'offload-couple', 'offload-type']) {
    $(id).addEventListener('input', schedulePreview);
    $(id).addEventListener('change', schedulePreview);
  }
  $('offload-card').addEventListener('change', () => {
    chosenCard = $('offload-card').value;
    offloadSig = '';
    if (lastStatus) fillOffload(lastStatus);
  });
  $('offload-start').addEventListener('click', async () => {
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
  });
  {
    const now = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    $('offload-date').value = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
  }

  function copyVisible() {
    return !$('view-copy').hidden;
  }

  function renderCopy(st) {
    fillOffload(st);
    renderCopyActive(st);
  }

  // ---- Page

  function renderAccess(st) {
    $('access-panel').hidden = !st.access_path;
    if (st.access_path) $('access-path').textContent = st.access_path;
  }

  function render(st) {
    $('machine').textContent = [st.machine, st.operator].filter(Boolean).join(' · ');
    $('footer-version').textContent = `CORVIDA ${st.version || ''}`;
    $('footer-address').textContent = st.port ? `127.0.0.1:${st.port}` : '';
    const banner = $('banner');
    banner.className = 'banner';
    banner.hidden = !st.starting;
    banner.textContent = st.starting ? 'CORVIDA is starting — drives appear in a moment.' : '';
    lastStatus = st;
    renderActive(st);
    renderCopy(st);
    renderVolumes(st);
    renderInternal(st);
    renderCloud(st);
    renderAccess(st);
    document.body.dataset.state = st.starting ? 'starting' : 'running';
  }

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
        render(JSON.parse(text));
      }
    } catch (e) {
      failures++;
      if (failures >= 2) {
        const banner = $('banner');
        banner.className = 'banner bad';
        banner.textContent = 'Can’t reach CORVIDA. Is it still running?';
        banner.hidden = false;
        lastText = '';
      }
    } finally {
      setTimeout(poll, POLL_MS);
    }
  }

  function showView() {
    const want = (location.hash || '#overview').slice(1);
    const views = document.querySelectorAll('.view');
    const known = Array.from(views).some((v) => v.dataset.view === want);
    const view = known ? want : 'overview';
    for (const v of views) v.hidden = v.dataset.view !== view;
    for (const t of document.querySelectorAll('.tab')) t.classList.toggle('active', t.dataset.view === view);
    if (view === 'copy') {
      renderCopyForm();
      if (historyStale) loadHistory();
      refreshStrips();
    }
  }

  $('copy-access').addEventListener('click', async () => {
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
  });

  window.addEventListener('hashchange', showView);
  showView();
  poll();
  setInterval(refreshStrips, 3000);
  loadPhoneCode();
})();
