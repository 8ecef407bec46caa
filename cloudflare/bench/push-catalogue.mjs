#!/usr/bin/env node
// Pushes a studio catalogue into the Worker running locally (Miniflare, local D1) the way the
// agent does: folder rows of up to 500 files in envelopes packed to the agent's budget (29
// statements, 300,000 bytes), one request at a time. Reports wall time, requests, rows written,
// the D1 database's size, the Worker's own CPU per envelope (measured in-process), and the
// studio-wide search's latency and rows read.
//
//   node cloudflare/bench/push-catalogue.mjs [--files 1000000] [--drives 20] [--searches 60]
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { startLocal } from '../local.mjs';
import { planPush } from '../src/push.js';
import { search } from '../src/reads.js';
import { agentJson } from '../test/helpers.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((a, v, i, all) => (v.startsWith('--') ? [...a, [v.slice(2), all[i + 1]]] : a), []),
);
const FILES = Number(args.files || 1000000);
const DRIVES = Number(args.drives || 20);
const SEARCHES = Number(args.searches || 60);
const CHUNK = 500;
const STATEMENTS = 29;
const BYTES = 300000;
const PER_STMT = { drives: 7, folders: 14 };

// ---- A studio's catalogue: card dumps and edits, folders of a few dozen to a few thousand files.
const FOLDER_SIZES = [36, 120, 250, 412, 520, 680, 900, 1500, 64, 300];
const KINDS = [
  ['IMG_', '.CR3', 25000000],
  ['DSC0', '.ARW', 24000000],
  ['C', '.MP4', 900000000],
  ['_MG_', '.JPG', 9000000],
  ['Edit_', '.TIF', 120000000],
];

function* folders() {
  let made = 0;
  let f = 0;
  while (made < FILES) {
    const drive = `drv-${String(f % DRIVES).padStart(3, '0')}`;
    const n = Math.min(FOLDER_SIZES[f % FOLDER_SIZES.length], FILES - made);
    const [pre, ext, size] = KINDS[f % KINDS.length];
    const year = 2019 + (f % 6);
    const path = `Weddings/${year}/${String(1 + (f % 12)).padStart(2, '0')} Couple ${Math.floor(f / 7)}/Card ${1 + (f % 4)}/DCIM/${100 + (f % 9)}CAM`;
    const files = [];
    for (let i = 0; i < n; i++) {
      const num = String((f * 37 + i) % 10000).padStart(4, '0');
      files.push(`${pre}${num}${i >= 10000 ? `_${i}` : ''}${ext}\t${size + ((i * 7919) % 100000)}\t${1560000000 + f * 3600 + i}`);
    }
    files.sort();
    for (let part = 0; part * CHUNK < n; part++) {
      const chunk = files.slice(part * CHUNK, (part + 1) * CHUNK);
      yield {
        drive_id: drive, path, part, files: chunk.length,
        bytes: chunk.reduce((s, l) => s + Number(l.split('\t')[1]), 0),
        newest: 1560000000 + f * 3600 + n,
        listing: chunk.join('\n'),
      };
    }
    made += n;
    f++;
  }
}

// Envelopes as the agent packs them: records per statement by kind, bytes by listing + 120.
function* envelopes(machine) {
  const drives = Array.from({ length: DRIVES }, (_, i) => ({
    id: `drv-${String(i).padStart(3, '0')}`, volume_uuid: `uuid-${i}`, volume_name: `Archive ${i}`, kind: 'external',
    filesystem: 'apfs', total_bytes: 8000000000000, free_bytes: 2000000000000, file_count: Math.floor(FILES / DRIVES),
    used_bytes: 0, last_seen: '2025-06-01T10:00:00+00:00', last_indexed: '2025-06-01T10:00:00+00:00',
    mounted: i < 3, mounted_on: i < 3 ? machine.id : null,
  }));
  let env = { machine, drives };
  let stmts = Math.ceil(drives.length / PER_STMT.drives);
  let bytes = drives.reduce((s, d) => s + agentJson(d).length, 0);
  let rows = 0;
  for (const row of folders()) {
    const size = row.listing.length + 120;
    const cost = Math.ceil((rows + 1) / PER_STMT.folders) - Math.ceil(rows / PER_STMT.folders);
    if ((stmts + cost > STATEMENTS || bytes + size > BYTES) && rows > 0) {
      yield env;
      env = { machine };
      stmts = 0;
      bytes = 0;
      rows = 0;
    }
    (env.folders ||= []).push(row);
    stmts += Math.ceil((rows + 1) / PER_STMT.folders) - Math.ceil(rows / PER_STMT.folders);
    bytes += size;
    rows++;
  }
  if (rows) yield env;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const fmt = (n) => n.toLocaleString('en-US');
const mb = (n) => `${(n / 1e6).toFixed(1)} MB`;

function dirSize(dir) {
  let n = 0;
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) n += statSync(join(e.parentPath ?? e.path, e.name)).size;
  }
  return n;
}

async function api(base, method, path, token, body) {
  const headers = { 'content-type': 'application/json', 'user-agent': 'Orrery/3.3.0' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(base + path, { method, headers, body });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text.slice(0, 300)}`);
  return { body: text ? JSON.parse(text) : null, read: Number(res.headers.get('x-corvida-rows-read')), written: Number(res.headers.get('x-corvida-rows-written')) };
}

const server = await startLocal();
try {
  const base = server.url;
  const email = 'bench@studio.test';
  await api(base, 'POST', '/api/signup', null, agentJson({ studio: 'Bench', name: 'B', email, password: 'bench password' }));
  const machine = { id: 'mac-bench', name: 'Bench Mac', app_version: '3.3.0' };
  const login = await api(base, 'POST', '/api/agent/login', null, agentJson({
    email, password: 'bench password', machine_id: machine.id, machine_name: machine.name, platform: 'Darwin', app_version: '3.3.0',
  }));
  const token = login.body.token;
  const studio = login.body.team.id;

  console.log(`pushing ${fmt(FILES)} files on ${DRIVES} drives`);
  let requests = 0;
  let rowsSent = 0;
  let written = 0;
  let bodyBytes = 0;
  let maxStatements = 0;
  const cpu = [];
  const t0 = performance.now();
  for (const env of envelopes(machine)) {
    const body = agentJson(env);
    // The Worker's own work on the envelope (parse, check, plan), as its CPU limit counts it.
    const c0 = performance.now();
    const plan = await planPush(JSON.parse(body), studio, Date.now());
    cpu.push(performance.now() - c0);
    maxStatements = Math.max(maxStatements, plan.stmts.length);
    const r = await api(base, 'POST', '/api/agent/push', token, body);
    requests++;
    rowsSent += (env.folders || []).length;
    written += r.written;
    bodyBytes += body.length;
    if (requests % 100 === 0) process.stdout.write(`  ${requests} requests, ${fmt(rowsSent)} folder rows\r`);
  }
  const wall = (performance.now() - t0) / 1000;
  const meta = (await server.d1.prepare('SELECT count(*) AS n FROM folders').run()).meta;
  const size = meta.size_after;
  const files = await server.d1.prepare('SELECT count(*) AS rows, sum(files) AS files, sum(length(listing)) AS listing FROM folders').first();
  console.log(`\npush: ${wall.toFixed(1)} s wall, ${fmt(requests)} requests (${(requests / wall).toFixed(1)}/s), ` +
    `${fmt(files.rows)} folder rows holding ${fmt(files.files)} files, ${mb(bodyBytes)} sent`);
  console.log(`      rows written ${fmt(written)}; statements per envelope at most ${maxStatements}`);
  console.log(`      Worker CPU per envelope (parse, check, plan; Node on this machine): median ${median(cpu).toFixed(2)} ms, ` +
    `p90 ${pct(cpu, 0.9).toFixed(2)} ms, max ${Math.max(...cpu).toFixed(2)} ms`);
  console.log(`D1: ${mb(size)} (listing text ${mb(files.listing)}; ${(size / files.files).toFixed(1)} bytes per file); ` +
    `local files on disk ${mb(dirSize(join(server.dataDir, 'd1')))}`);

  // ---- Searches: common words fill a page at once; rare and missing names scan every row.
  const kinds = {
    common: ['img_', 'CR3', 'dsc0', '.mp4', 'edit_'],
    rare: ['DSC00711.ARW', 'IMG_0042.CR3', 'C9999.MP4', '_MG_1234', 'Edit_0007.TIF'],
    missing: ['zzzz', 'no such file', 'holiday.png', 'qqqq.mov', 'invoice'],
  };
  console.log(`search over ${fmt(files.files)} files (${SEARCHES} requests):`);
  const all = [];
  for (const [kind, words] of Object.entries(kinds)) {
    const times = [];
    const reads = [];
    let results = 0;
    for (let i = 0; i < SEARCHES / 3; i++) {
      const q = words[i % words.length];
      const s0 = performance.now();
      const r = await api(base, 'GET', `/api/agent/search?q=${encodeURIComponent(q)}`, token);
      times.push(performance.now() - s0);
      reads.push(r.read);
      results += r.body.results.length;
    }
    all.push(...times);
    console.log(`  ${kind.padEnd(8)} median ${median(times).toFixed(1)} ms, p90 ${pct(times, 0.9).toFixed(1)} ms, ` +
      `rows read median ${fmt(median(reads))}, results per page ${(results / times.length).toFixed(0)}`);
  }
  console.log(`  all      median ${median(all).toFixed(1)} ms`);

  // The search's own JavaScript on a worst-case page (5 queries of 40 candidate rows), which is
  // what counts against the CPU limit; the LIKE scan runs inside D1.
  const rows = (await server.d1.prepare('SELECT drive_id, path, part, listing FROM folders WHERE listing LIKE ? ORDER BY drive_id, path, part LIMIT 400').bind('%0%').all()).results;
  const stub = {
    all: async (sql, ...p) => {
      const after = p.length > 4 ? [p[1], p[2], p[3]] : null;
      const cmp = (r) => (r.drive_id < after[0] ? -1 : r.drive_id > after[0] ? 1 : r.path < after[1] ? -1 : r.path > after[1] ? 1 : r.part - after[2]);
      return rows.filter((r) => !after || cmp(r) >= 0).slice(0, p.at(-1));
    },
    batch: async () => [[], []],
  };
  const jsTimes = [];
  for (let i = 0; i < 20; i++) {
    const url = new URL(`http://x/api/agent/search?q=${encodeURIComponent('0000_zz')}&limit=500`);
    const c0 = performance.now();
    await search({ db: stub, auth: { studio }, url, now: Date.now() });
    jsTimes.push(performance.now() - c0);
  }
  console.log(`  Worker CPU of a page scanning its most candidate rows (5 queries of 40 rows, 100,000 names): median ${median(jsTimes).toFixed(2)} ms`);
} finally {
  await server.close();
}
