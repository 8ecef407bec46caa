#!/usr/bin/env node
// Thumbnails in R2 (what the service does) against the same bytes as BLOBs in D1: time per
// upload through the Worker, and what each thumbnail adds to the D1 database's size, which the
// free plan caps at 500 MB for everything the studio keeps.
//   node cloudflare/bench/thumbs.mjs [--count 500] [--bytes 30000]
import { createHash, randomBytes } from 'node:crypto';
import { performance } from 'node:perf_hooks';
import { startLocal } from '../local.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((a, v, i, all) => (v.startsWith('--') ? [...a, [v.slice(2), all[i + 1]]] : a), []));
const COUNT = Number(args.count || 500);
const BYTES = Number(args.bytes || 30000);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startLocal();
try {
  const base = server.url;
  const post = (path, body, token, type = 'application/json') =>
    fetch(base + path, { method: 'POST', headers: { 'content-type': type, ...(token ? { authorization: `Bearer ${token}` } : {}) }, body });
  await post('/api/signup', JSON.stringify({ studio: 'T', email: 't@t.test', password: 'thumb password' }));
  const login = await (await post('/api/agent/login', JSON.stringify({ email: 't@t.test', password: 'thumb password', machine_id: 'm' }))).json();
  // A JPEG header and random bytes: incompressible, as JPEG data is.
  const pics = Array.from({ length: COUNT }, () => Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), randomBytes(BYTES - 4)]));
  const keys = pics.map((p) => createHash('sha1').update(p).digest('hex'));

  const r2 = [];
  for (let i = 0; i < COUNT; i++) {
    const t0 = performance.now();
    const r = await post(`/api/agent/thumb?k=${keys[i]}`, pics[i], login.token, 'image/jpeg');
    if (!r.ok) throw new Error(`upload ${r.status}`);
    await r.arrayBuffer();
    r2.push(performance.now() - t0);
  }
  const g0 = performance.now();
  for (let i = 0; i < COUNT; i += 10) await (await fetch(`${base}/api/agent/thumb?k=${keys[i]}`, { headers: { authorization: `Bearer ${login.token}` } })).arrayBuffer();
  const r2get = (performance.now() - g0) / Math.ceil(COUNT / 10);

  const d1 = server.d1;
  await d1.prepare('CREATE TABLE thumb_blobs (studio_id TEXT, k TEXT, data BLOB, PRIMARY KEY (studio_id, k))').run();
  const before = (await d1.prepare('SELECT 1').run()).meta.size_after;
  const d1t = [];
  for (let i = 0; i < COUNT; i++) {
    const t0 = performance.now();
    await d1.prepare('INSERT INTO thumb_blobs VALUES (?, ?, ?)').bind('s', keys[i], new Uint8Array(pics[i])).run();
    d1t.push(performance.now() - t0);
  }
  const after = (await d1.prepare('SELECT 1').run()).meta.size_after;
  const per = (after - before) / COUNT;
  console.log(`${COUNT} thumbnails of ${BYTES} bytes`);
  console.log(`R2 through the Worker: upload median ${median(r2).toFixed(2)} ms, read ${r2get.toFixed(2)} ms`);
  console.log(`D1 BLOBs (binding, no HTTP): insert median ${median(d1t).toFixed(2)} ms; ${Math.round(per)} bytes of D1 per thumbnail`);
  console.log(`free plan: D1's 500 MB would hold ${Math.floor(500e6 / per).toLocaleString('en-US')} thumbnails and nothing else; ` +
    `R2's 10 GB holds ${Math.floor(10e9 / BYTES).toLocaleString('en-US')}`);
} finally {
  await server.close();
}
