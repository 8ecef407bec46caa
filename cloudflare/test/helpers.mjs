// Shared by the Worker's tests: a Worker on a fresh local D1 per test file, real HTTP over
// loopback, and the agent's ways of writing requests.
import { after, before } from 'node:test';
import { loadMiniflare, startLocal } from '../local.mjs';

export const skip = !loadMiniflare() && 'miniflare is not installed (scripts/install-deps runs npm ci in cloudflare/)';

// Starts one Worker for the calling test file; `server.url` once `before` has run.
export function useWorker(opts = {}) {
  const server = {};
  before(async () => {
    if (skip) return;
    Object.assign(server, await startLocal(opts));
  });
  after(async () => {
    if (server.close) await server.close();
  });
  return server;
}

// JSON as the agent writes it: ", " and ": " between items, every non-ASCII character escaped.
export function agentJson(v) {
  if (v === null || typeof v !== 'object') {
    return JSON.stringify(v).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  }
  if (Array.isArray(v)) return `[${v.map(agentJson).join(', ')}]`;
  return `{${Object.entries(v).map(([k, x]) => `${agentJson(k)}: ${agentJson(x)}`).join(', ')}}`;
}

// One request the way the agent sends it; the answer's status, parsed body and headers.
export async function call(base, method, path, { body, token, raw, headers = {} } = {}) {
  const h = { 'user-agent': 'Orrery/3.3.0', ...headers };
  if (!raw) h['content-type'] = 'application/json';
  if (token) h.authorization = `Bearer ${token}`;
  const res = await fetch(base + path, {
    method,
    headers: h,
    body: raw !== undefined ? raw : body === undefined ? undefined : agentJson(body),
  });
  const type = res.headers.get('content-type') || '';
  const data = type.includes('json') ? await res.json() : new Uint8Array(await res.arrayBuffer());
  return { status: res.status, body: data, headers: res.headers };
}

let counter = 0;

// A new studio with its owner signed in on one computer: {token, team, email, password, machine}.
export async function newStudio(base, name = 'Studio') {
  const n = ++counter;
  const email = `owner${n}-${Date.now()}@${name.toLowerCase().replace(/\W/g, '')}.test`;
  const password = 'correct horse battery';
  // Each studio comes from an address of its own, as studios do, so the per-network limit on
  // new studios stays out of the way.
  const headers = { 'cf-connecting-ip': `198.51.100.${n % 250}` };
  const s = await call(base, 'POST', '/api/signup', { body: { studio: name, name: 'Owner', email, password }, headers });
  if (s.status !== 200) throw new Error(`signup ${s.status}: ${JSON.stringify(s.body)}`);
  const machine = { id: `mac-${n}`, name: `Mac ${n}`, app_version: '3.3.0' };
  const login = await call(base, 'POST', '/api/agent/login', {
    body: { email, password, machine_id: machine.id, machine_name: machine.name, platform: 'Darwin', app_version: '3.3.0' },
  });
  if (login.status !== 200) throw new Error(`login ${login.status}: ${JSON.stringify(login.body)}`);
  return { token: login.body.token, team: login.body.team, email, password, machine };
}

export function push(base, studio, envelope, machine = studio.machine) {
  return call(base, 'POST', '/api/agent/push', { token: studio.token, body: { machine, ...envelope } });
}

// A folder row as the agent builds it: files sorted by name, one "name\tsize\tmtime" line each.
export function folderRow(driveId, path, part, files) {
  const lines = files.map(([name, size, mtime]) => `${name}\t${size}\t${mtime}`);
  return {
    drive_id: driveId,
    path,
    part,
    files: files.length,
    bytes: files.reduce((n, f) => n + f[1], 0),
    newest: files.reduce((n, f) => Math.max(n, f[2]), 0),
    listing: lines.join('\n'),
  };
}

export function driveRecord(id, over = {}) {
  return {
    id,
    volume_uuid: `uuid-${id}`,
    volume_name: `Vol ${id}`,
    kind: 'external',
    filesystem: 'apfs',
    total_bytes: 2000000000000,
    free_bytes: 1000000000000,
    file_count: 0,
    used_bytes: 0,
    last_seen: '2025-03-01T10:00:00+00:00',
    last_indexed: null,
    mounted: false,
    mounted_on: null,
    ...over,
  };
}

// The agent's seed paging: requests pages after the cursor until one holds fewer than 100 rows.
export async function seedAll(base, token, driveId) {
  const pages = [];
  let cursor = '';
  for (;;) {
    const q = new URLSearchParams({ d: driveId, after: cursor }).toString().replace(/%20/g, '+');
    const r = await call(base, 'GET', `/api/agent/seed?${q}`, { token });
    if (r.status !== 200) throw new Error(`seed ${r.status}: ${JSON.stringify(r.body)}`);
    if (!r.body || !r.body.length) break;
    pages.push(r.body);
    const last = r.body[r.body.length - 1];
    cursor = `${last.path}\u0001${String(last.part).padStart(6, '0')}`;
    if (r.body.length < 100) break;
  }
  return pages;
}

// Polls `predicate` until it holds or the deadline passes.
export async function waitFor(predicate, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 25));
  }
}
