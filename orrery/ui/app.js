// The control panel page: polls /api/status and draws the connected drives and cards, indexing,
// running copies, this computer's disk, the cloud and the Full Disk Access path. Later screens
// (catalogue, copy, history, settings) have their sections in index.html.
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

  function jobRow(j) {
    const detected = j.mode === 'detected';
    const verifying = j.status === 'verifying';
    const title = j.title || (detected ? 'Files arriving' : 'Copy');
    const percent = detected ? null : pct(j.done_bytes, j.total_bytes);
    const what = detected
      ? `${plural(j.done_files || j.total_files, 'file')} · ${bytes(j.done_bytes || j.total_bytes)}`
      : `${count(j.done_files)} of ${plural(j.total_files, 'file')} · ${bytes(j.done_bytes)} of ${bytes(j.total_bytes)}`;
    const speed = j.speed_bps > 0 ? `${bytes(j.speed_bps)}/s` : '';
    const label = detected ? 'Detected copy' : verifying ? `Verifying ${percent}%` : `Copying ${percent}%`;
    return h('div', { class: 'job' + (verifying ? ' verifying' : '') + (detected ? ' detected' : '') },
      h('div', { class: 'job-line' }, h('span', { class: 'job-title', text: title }),
        h('span', { class: 'muted', text: label })),
      progress(percent),
      h('div', { class: 'job-line muted' }, h('span', { text: j.current_file || what }),
        h('span', { text: speed })));
  }

  function renderActive(st) {
    const jobs = st.active || [];
    $('active-block').hidden = jobs.length === 0;
    $('active').replaceChildren(...jobs.map(jobRow));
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
    renderActive(st);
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
  loadPhoneCode();
})();
