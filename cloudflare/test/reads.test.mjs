// What computers and phones read back: seed pages in the agent's order and paging, the studio-
// wide search, folder and deletion reads with their paging, labels, the duplicate clean-up,
// thumbnails, and the wall between studios.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, driveRecord, folderRow, newStudio, push, seedAll, skip, useWorker } from './helpers.mjs';

const server = useWorker();
const get = async (s, path) => {
  const r = await call(server.url, 'GET', path, { token: s.token });
  assert.equal(r.status, 200, `${path}: ${JSON.stringify(r.body)}`);
  return r.body;
};
const rowsOf = (drive, n, path = (i) => `F/${String(i).padStart(4, '0')}`) =>
  Array.from({ length: n }, (_, i) => folderRow(drive, path(i), 0, [[`f${i}.jpg`, i, 1]]));

async function pushRows(s, rows) {
  for (let i = 0; i < rows.length; i += 200) {
    const r = await push(server.url, s, { folders: rows.slice(i, i + 200) });
    assert.equal(r.status, 200);
  }
}

describe('seed pages', { skip }, () => {
  for (const n of [99, 100, 101, 250]) {
    test(`${n} rows come in pages of 100, the last one short or empty`, async () => {
      const s = await newStudio(server.url, 'Seed');
      await pushRows(s, rowsOf('drv-s', n));
      const pages = await seedAll(server.url, s.token, 'drv-s');
      const sizes = pages.map((p) => p.length);
      const want = [];
      for (let left = n; left > 0; left -= 100) want.push(Math.min(100, left));
      assert.deepEqual(sizes, want);
      assert.deepEqual(pages.flat().map((r) => r.path), rowsOf('drv-s', n).map((r) => r.path));
      // A full last page is followed by one more request, which answers an empty list.
      if (n % 100 === 0) {
        const last = pages.at(-1).at(-1);
        const q = new URLSearchParams({ d: 'drv-s', after: `${last.path}\u0001${String(last.part).padStart(6, '0')}` });
        assert.deepEqual(await get(s, `/api/agent/seed?${q}`), []);
      }
    });
  }

  test('rows are ordered by path in byte order, then by part, and the cursor resumes exactly', async () => {
    const s = await newStudio(server.url, 'Order');
    const paths = ['', 'A', 'a', 'a b', 'a-b', 'a/b', 'a0', 'Z', 'é', 'DCIM/100', 'DCIM/100/x', 'DCIM 2'];
    const rows = [];
    for (const p of paths) for (const part of [2, 0, 1]) rows.push(folderRow('drv-o', p, part, [[`${part}.jpg`, 1, 1]]));
    await pushRows(s, rows);
    const bytes = (t) => Buffer.from(t, 'utf8');
    const want = rows
      .map((r) => [r.path, r.part])
      .sort((x, y) => Buffer.compare(bytes(x[0]), bytes(y[0])) || x[1] - y[1]);
    const got = (await seedAll(server.url, s.token, 'drv-o')).flat().map((r) => [r.path, r.part]);
    assert.deepEqual(got, want);
    const page = await get(s, `/api/agent/seed?d=drv-o&after=a+b%01000001`);
    assert.deepEqual(page.slice(0, 2).map((r) => [r.path, r.part]), [['a b', 2], ['a-b', 0]]);
    const row = page[0];
    assert.deepEqual(Object.keys(row).sort(), ['bytes', 'drive_id', 'files', 'listing', 'newest', 'part', 'path']);
  });

  test('a cursor without a part, or a seed without a drive, is refused', async () => {
    const s = await newStudio(server.url, 'Cursor');
    for (const q of ['d=x&after=abc', 'after=']) {
      const r = await call(server.url, 'GET', `/api/agent/seed?${q}`, { token: s.token });
      assert.equal(r.status, 400);
    }
  });
});

describe('search', { skip }, () => {
  // n matching files spread over rows of 40, 40 and the rest, among files that do not match.
  async function studioWith(n) {
    const s = await newStudio(server.url, `Search${n}`);
    const rows = [];
    let made = 0;
    for (let part = 0; made < n; part++) {
      const files = [];
      for (let i = 0; i < 40 && made < n; i++) files.push([`wedding_${String(made++).padStart(4, '0')}.CR3`, 100, 1700000000]);
      files.push(['zz_other.txt', 12, 1700000000]);
      rows.push(folderRow('drv-w', 'Weddings/2025', part, files.sort()));
    }
    rows.push(folderRow('drv-w', 'Other', 0, [['notes.txt', 1, 1]]));
    await push(server.url, s, { drives: [driveRecord('drv-w', { volume_name: 'Wedding Drive' })], folders: rows });
    return s;
  }

  for (const n of [99, 100, 101]) {
    test(`${n} matches: pages of 100 until next is null, every match once`, async () => {
      const s = await studioWith(n);
      const seen = [];
      let after = null;
      let pages = 0;
      do {
        const q = new URLSearchParams({ q: 'WEDDING_' });
        if (after) q.set('after', after);
        const page = await get(s, `/api/agent/search?${q}`);
        pages++;
        seen.push(...page.results.map((r) => r.name));
        after = page.next;
        assert.ok(pages < 5);
      } while (after);
      assert.equal(pages, n > 100 ? 2 : 1);
      assert.deepEqual(seen, Array.from({ length: n }, (_, i) => `wedding_${String(i).padStart(4, '0')}.CR3`));
    });
  }

  test('a result names its drive, folder and where the drive is; % and _ are plain characters', async () => {
    const s = await newStudio(server.url, 'Result');
    await push(server.url, s, {
      drives: [driveRecord('drv-r', { volume_name: 'Raw', mounted: true, mounted_on: s.machine.id })],
      drive_info: [{ id: 'drv-r', label: 'Client Raws', location: null, notes: null }],
      folders: [folderRow('drv-r', 'Jobs/Smith', 0, [['100%_done.txt', 5, 1700000001], ['100x_done.txt', 6, 1]])],
    });
    const page = await get(s, `/api/agent/search?q=${encodeURIComponent('100%_')}`);
    assert.deepEqual(page.results, [{
      drive_id: 'drv-r', folder: 'Jobs/Smith', name: '100%_done.txt', path: 'Jobs/Smith/100%_done.txt', size: 5,
      mtime: 1700000001, drive_name: 'Client Raws', mounted_on: { id: s.machine.id, name: s.machine.name }, connected: true,
    }]);
    assert.equal(page.next, null);
    const limited = await get(s, '/api/agent/search?q=done&limit=1');
    assert.equal(limited.results.length, 1);
    assert.ok(limited.next);
    const rest = await get(s, `/api/agent/search?q=done&limit=1&after=${limited.next}`);
    assert.deepEqual(rest.results.map((r) => r.name), ['100x_done.txt']);
    const short = await call(server.url, 'GET', '/api/agent/search?q=a', { token: s.token });
    assert.equal(short.status, 400);
    const forged = await call(server.url, 'GET', '/api/agent/search?q=done&after=nonsense', { token: s.token });
    assert.equal(forged.status, 400);
  });
});

describe('folder, deletions, labels and dedupe', { skip }, () => {
  test('a folder lists its files in pages and its subfolders with their totals', async () => {
    const s = await newStudio(server.url, 'Folder');
    const files = (n, p) => Array.from({ length: n }, (_, i) => [`${p}${String(i).padStart(4, '0')}.jpg`, 10, 100 + i]);
    await push(server.url, s, {
      drives: [driveRecord('drv-f', { volume_name: 'Archive' })],
      folders: [
        folderRow('drv-f', 'Shoots', 0, files(500, 'a')),
        folderRow('drv-f', 'Shoots', 1, files(2, 'b')),
        folderRow('drv-f', 'Shoots/Jan', 0, files(3, 'c')),
        folderRow('drv-f', 'Shoots/Jan/Raw', 0, files(4, 'd')),
        folderRow('drv-f', 'Shoots/Feb', 0, files(1, 'e')),
        folderRow('drv-f', 'Shoots0', 0, files(1, 'f')),
        folderRow('drv-f', 'Shoot', 0, files(1, 'g')),
      ],
    });
    const top = await get(s, '/api/agent/folder?d=drv-f&path=');
    assert.deepEqual(top.folders.map((f) => [f.name, f.files]), [['Shoot', 1], ['Shoots', 510], ['Shoots0', 1]]);
    assert.equal(top.drive.name, 'Archive');
    const f = await get(s, '/api/agent/folder?d=drv-f&path=Shoots&limit=300');
    assert.equal(f.file_count, 502);
    assert.equal(f.parent, '');
    assert.deepEqual(f.folders, [
      { name: 'Feb', path: 'Shoots/Feb', files: 1, bytes: 10, newest: 100 },
      { name: 'Jan', path: 'Shoots/Jan', files: 7, bytes: 70, newest: 103 },
    ]);
    assert.equal(f.files.length, 300);
    assert.equal(f.next, '300');
    const rest = await get(s, `/api/agent/folder?d=drv-f&path=Shoots&limit=300&after=${f.next}`);
    assert.deepEqual(rest.files.slice(-2).map((x) => x.name), ['b0000.jpg', 'b0001.jpg']);
    assert.equal(rest.files.length, 202);
    assert.equal(rest.next, null);
    const unknown = await get(s, '/api/agent/folder?d=drv-none&path=x');
    assert.deepEqual([unknown.drive, unknown.files, unknown.folders], [null, [], []]);
  });

  for (const n of [99, 100, 101]) {
    test(`${n} deletion records: newest first, pages of 100`, async () => {
      const s = await newStudio(server.url, 'Deletions');
      const recs = Array.from({ length: n }, (_, i) => ({
        at: `2025-04-01T00:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}+00:00`,
        drive_id: 'drv-d', folder: 'A', name: `n${i}`, item: 'file', files: 1, bytes: 1, how: 'permanent',
        trash_path: null, moved_to: null, machine_name: 'Mac', emptied_at: null, restored_at: null, local_id: i + 1,
      }));
      for (let i = 0; i < n; i += 60) await push(server.url, s, { deletions: recs.slice(i, i + 60) });
      const first = await get(s, '/api/agent/deletions');
      assert.equal(first.deletions.length, Math.min(n, 100));
      assert.equal(first.deletions[0].name, `n${n - 1}`);
      if (n <= 100) assert.equal(first.next, null);
      else {
        const second = await get(s, `/api/agent/deletions?before=${first.next}`);
        assert.deepEqual(second.deletions.map((d) => d.name), ['n0']);
        assert.equal(second.next, null);
      }
    });
  }

  test('labels list every drive\'s label, location and notes', async () => {
    const s = await newStudio(server.url, 'Labels');
    await push(server.url, s, { drive_info: [{ id: 'b', label: 'B', location: 'Safe', notes: 'n' }, { id: 'a', label: null, location: null, notes: null }] });
    assert.deepEqual(await get(s, '/api/agent/labels'), [
      { id: 'a', label: null, location: null, notes: null },
      { id: 'b', label: 'B', location: 'Safe', notes: 'n' },
    ]);
  });

  test('dedupe removes empty repeated entries of a drive and keeps any with files, a label or a connection', async () => {
    const s = await newStudio(server.url, 'Dedupe');
    const same = { volume_name: 'Untitled', volume_uuid: null, total_bytes: 1500000000 };
    await push(server.url, s, {
      drives: [
        driveRecord('drv-files', { ...same, last_seen: '2025-01-01T00:00:00+00:00' }),
        driveRecord('drv-label', { ...same, total_bytes: 2499999999 }),
        driveRecord('drv-empty', same),
        driveRecord('drv-plugged', { ...same, mounted: true, mounted_on: s.machine.id }),
        driveRecord('drv-other', { ...same, volume_name: 'Other' }),
      ],
      drive_info: [{ id: 'drv-label', label: 'Keep me', location: null, notes: null }],
      folders: [folderRow('drv-files', 'A', 0, [['a', 1, 1]])],
    });
    const r = await call(server.url, 'POST', '/api/agent/dedupe', { token: s.token, body: {} });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { removed: 1, ids: ['drv-empty'] });
    const again = await call(server.url, 'POST', '/api/agent/dedupe', { token: s.token, body: {} });
    assert.equal(again.body.removed, 0);
    const ids = (await get(s, '/api/agent/live')).drives.map((d) => d.id);
    assert.deepEqual(ids, ['drv-files', 'drv-label', 'drv-other', 'drv-plugged']);
  });
});

describe('thumbnails', { skip }, () => {
  const key = 'a'.repeat(40);
  const jpeg = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9]);
  const send = (s, k, data, type = 'image/jpeg') =>
    call(server.url, 'POST', `/api/agent/thumb?k=${k}`, { token: s.token, raw: data, headers: { 'content-type': type } });

  test('a thumbnail is stored and read back byte for byte; bad keys and non-JPEG data are refused', async () => {
    const s = await newStudio(server.url, 'Thumbs');
    assert.equal((await send(s, key, jpeg)).status, 200);
    const back = await call(server.url, 'GET', `/api/agent/thumb?k=${key}`, { token: s.token });
    assert.equal(back.status, 200);
    assert.equal(back.headers.get('content-type'), 'image/jpeg');
    assert.deepEqual(back.body, jpeg);
    assert.equal((await call(server.url, 'GET', `/api/agent/thumb?k=${'b'.repeat(40)}`, { token: s.token })).status, 404);
    assert.equal((await send(s, 'ABC', jpeg)).status, 400);
    assert.equal((await send(s, key, new Uint8Array([1, 2, 3]))).status, 400);
    assert.equal((await send(s, key, new Uint8Array(1000001).fill(0xff))).status, 413);
  });

  test('without an R2 bucket the service answers 501, which the agent takes as "cannot store"', async () => {
    const { startLocal } = await import('../local.mjs');
    const bare = await startLocal({ thumbs: false });
    try {
      const s = await newStudio(bare.url, 'NoR2');
      const r = await call(bare.url, 'POST', `/api/agent/thumb?k=${key}`, { token: s.token, raw: jpeg, headers: { 'content-type': 'image/jpeg' } });
      assert.equal(r.status, 501);
      assert.match(r.body.error, /R2/);
    } finally {
      await bare.close();
    }
  });
});

describe('one studio never sees another\'s rows', { skip }, () => {
  test('same drive ids, same thumbnail key: every read and write stays in its own studio', async () => {
    const a = await newStudio(server.url, 'Alpha');
    const b = await newStudio(server.url, 'Beta');
    const key = 'c'.repeat(40);
    for (const [s, word] of [[a, 'alpha'], [b, 'beta']]) {
      await push(server.url, s, {
        drives: [driveRecord('drv-same', { volume_name: `${word} vol`, mounted: true, mounted_on: s.machine.id })],
        drive_info: [{ id: 'drv-same', label: `${word} label`, location: null, notes: null }],
        jobs: [{ id: 'job-same', status: 'copying', title: `${word} job`, updated_at: '2025-01-01T00:00:00+00:00' }],
        events: [{ at: '2025-01-01T00:00:00+00:00', drive_id: 'drv-same', kind: 'mount', message: `${word} event`, bytes: null, count: null, machine_name: word }],
        deletions: [{ at: '2025-01-01T00:00:00+00:00', drive_id: 'drv-same', name: `${word}.jpg`, how: 'trash', local_id: 1 }],
        folders: [folderRow('drv-same', 'Shared', 0, [[`${word}_file.jpg`, 1, 1]])],
      });
      await call(server.url, 'POST', `/api/agent/thumb?k=${key}`, { token: s.token, raw: new Uint8Array([0xff, 0xd8, 0xff, word.length]), headers: { 'content-type': 'image/jpeg' } });
    }
    // Beta forgets the drive: Alpha's rows stay.
    await push(server.url, b, { drives_del: [{ id: 'drv-same', forget: true }] });

    const text = async (path) => JSON.stringify(await get(a, path));
    const reads = [
      '/api/agent/live', '/api/agent/search?q=file', '/api/agent/folder?d=drv-same&path=Shared',
      '/api/agent/deletions', '/api/agent/labels', '/api/agent/seed?d=drv-same&after=', '/api/agent/ping',
    ];
    for (const path of reads) {
      const t = await text(path);
      assert.ok(!t.includes('beta') && !t.includes('Beta'), `${path} shows Beta's rows: ${t}`);
    }
    assert.match(await text('/api/agent/folder?d=drv-same&path=Shared'), /alpha_file/);
    assert.match(await text('/api/agent/search?q=file'), /alpha_file/);
    const thumb = await call(server.url, 'GET', `/api/agent/thumb?k=${key}`, { token: a.token });
    assert.deepEqual([...thumb.body], [0xff, 0xd8, 0xff, 5]);
    for (const path of ['/api/agent/search?q=alpha', '/api/agent/folder?d=drv-same&path=Shared', '/api/agent/labels', '/api/agent/deletions']) {
      const t = JSON.stringify({ ...(await get(b, path)), query: null });
      assert.ok(!t.includes('alpha'), `${path} shows Alpha's rows to Beta: ${t}`);
    }
    const dedupe = await call(server.url, 'POST', '/api/agent/dedupe', { token: b.token, body: {} });
    assert.equal(dedupe.status, 200);
    assert.match(await text('/api/agent/live'), /alpha vol/);
  });
});
