// Uploads: every kind of record lands where the reads find it, an envelope sent twice leaves
// what one left, removals and shrinking folders take rows away, bad records are skipped
// without blocking the rest, and an envelope at the agent's full budget goes in whole.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { agentJson, call, driveRecord, folderRow, newStudio, push, seedAll, skip, useWorker } from './helpers.mjs';

const server = useWorker();

async function tableDump(studioId) {
  const out = {};
  const q = {
    drives: 'SELECT * FROM drives WHERE studio_id = ? ORDER BY id',
    drive_info: 'SELECT id, label, location, notes FROM drive_info WHERE studio_id = ? ORDER BY id',
    folders: 'SELECT drive_id, path, part, files, bytes, newest, listing FROM folders WHERE studio_id = ? ORDER BY drive_id, path, part',
    jobs: 'SELECT id, status, record FROM jobs WHERE studio_id = ? ORDER BY id',
    events: 'SELECT at, kind, message, drive_id, bytes, count, machine_name FROM events WHERE studio_id = ? ORDER BY seq',
    deletions: 'SELECT local_id, at, drive_id, name, how, emptied_at FROM deletions WHERE studio_id = ? ORDER BY seq',
  };
  for (const [k, sql] of Object.entries(q)) out[k] = (await server.d1.prepare(sql).bind(studioId).all()).results;
  for (const d of out.drives) delete d.updated_at;
  return out;
}

const event = (n, over = {}) => ({
  at: `2025-03-01T10:00:${String(n % 60).padStart(2, '0')}+00:00`,
  drive_id: 'drv-a', kind: 'mount', message: `Drive A plugged in (${n})`, bytes: null, count: null,
  machine_name: 'Mac 1', ...over,
});
const job = (id, status, updated, over = {}) => ({
  id, mode: 'card_offload', title: 'Card 1 → Backup', operator: 'ann', source_path: '/Volumes/CARD',
  source_drive: 'card-1', dest_paths: ['/Volumes/A/Weddings'], dest_drives: ['drv-a'], total_files: 10,
  done_files: 5, total_bytes: 1000, done_bytes: 500, speed_bps: 100, current_file: null, status,
  verified: false, error: null, started_at: '2025-03-01T10:00:00+00:00', finished_at: null, updated_at: updated,
  machine_id: 'mac-x', machine_name: 'Mac X', ...over,
});
const deletion = (id, over = {}) => ({
  at: `2025-03-01T11:00:${String(id % 60).padStart(2, '0')}+00:00`, drive_id: 'drv-a', folder: 'DCIM', name: `IMG_${id}.JPG`,
  item: 'file', files: 1, bytes: 100, how: 'trash', trash_path: `/Users/a/.Trash/IMG_${id}.JPG`, moved_to: null,
  machine_name: 'Mac 1', emptied_at: null, restored_at: null, local_id: id, ...over,
});

describe('push', { skip }, () => {
  test('every kind is stored, and the same envelope twice leaves the same rows', async () => {
    const s = await newStudio(server.url, 'Push');
    const env = {
      drives: [driveRecord('drv-a', { mounted: true, mounted_on: s.machine.id, file_count: 3 })],
      drive_info: [{ id: 'drv-a', label: 'Blue', location: 'Shelf 2', notes: '' }],
      jobs: [job('job-000000000001', 'copying', '2025-03-01T10:00:05+00:00')],
      events: [event(1), event(2, { kind: 'job_done', message: 'Copied' })],
      deletions: [deletion(7)],
      folders: [
        folderRow('drv-a', '', 0, [['read me.txt', 10, 1]]),
        folderRow('drv-a', 'DCIM/100CANON', 0, [['IMG_0001.CR3', 25000000, 1700000000], ['IMG_0002.CR3', 26000000, 1700000100]]),
      ],
    };
    const first = await push(server.url, s, env);
    assert.equal(first.status, 200, JSON.stringify(first.body));
    assert.deepEqual(first.body.stored, { drives: 1, drive_info: 1, jobs: 1, events: 2, deletions: 1, folders: 2 });
    assert.deepEqual(first.body.skipped, []);
    const once = await tableDump(s.team.id);
    const again = await push(server.url, s, env);
    assert.equal(again.status, 200);
    assert.deepEqual(await tableDump(s.team.id), once);
    assert.equal(once.events.length, 2);
    assert.equal(once.drive_info[0].notes, null, 'empty notes are stored as none');

    const live = (await call(server.url, 'GET', '/api/agent/live', { token: s.token })).body;
    assert.equal(live.drives[0].name, 'Blue');
    assert.deepEqual(live.drives[0].mounted_on, { id: s.machine.id, name: s.machine.name });
    assert.equal(live.drives[0].connected, true);
    assert.deepEqual(live.computers.map((c) => [c.id, c.online, c.drives]), [[s.machine.id, true, ['drv-a']]]);
    assert.equal(live.jobs[0].id, 'job-000000000001');
    assert.equal(live.jobs[0].active, true);
    assert.deepEqual(live.jobs[0].machine, { id: 'mac-x', name: 'Mac X' });
    assert.deepEqual(live.events.map((e) => e.message), ['Copied', 'Drive A plugged in (1)']);
    assert.equal(live.events[0].machine, 'Mac 1');
  });

  test('heartbeat: an envelope with only the machine block is accepted and marks the computer seen', async () => {
    const s = await newStudio(server.url, 'Beat');
    const r = await call(server.url, 'POST', '/api/agent/push', { token: s.token, body: { machine: { id: 'mac-quiet', name: 'Quiet', app_version: '3.3.0' } } });
    assert.equal(r.status, 200);
    const live = (await call(server.url, 'GET', '/api/agent/live', { token: s.token })).body;
    assert.ok(live.computers.some((c) => c.id === 'mac-quiet' && c.online));
  });

  test('an older job or drive record does not undo a newer one', async () => {
    const s = await newStudio(server.url, 'Order');
    await push(server.url, s, { jobs: [job('job-1', 'done', '2025-03-01T10:05:00+00:00', { verified: true })] });
    await push(server.url, s, { jobs: [job('job-1', 'copying', '2025-03-01T10:01:00+00:00')] });
    await push(server.url, s, { drives: [driveRecord('drv-a', { file_count: 500, last_indexed: '2025-03-02T00:00:00+00:00' })] });
    // Another computer that last saw the drive earlier sends what it knew.
    const other = { id: 'mac-old', name: 'Old Mac', app_version: '3.3.0' };
    await push(server.url, s, { drives: [driveRecord('drv-a', { file_count: 3, last_seen: '2025-01-01T00:00:00+00:00' })] }, other);
    const live = (await call(server.url, 'GET', '/api/agent/live', { token: s.token })).body;
    const j = await server.d1.prepare('SELECT status FROM jobs WHERE studio_id = ?').bind(s.team.id).first();
    assert.equal(j.status, 'done');
    assert.equal(live.drives[0].file_count, 500);
  });

  test('where a drive is plugged in follows the computers; one letting go clears only its own claim', async () => {
    const s = await newStudio(server.url, 'Mounts');
    const a = { id: 'mac-a', name: 'A', app_version: '3.3.0' };
    const b = { id: 'mac-b', name: 'B', app_version: '3.3.0' };
    const where = async () => (await call(server.url, 'GET', '/api/agent/live', { token: s.token })).body.drives[0].mounted_on;
    await push(server.url, s, { drives: [driveRecord('drv-a', { mounted: true, mounted_on: 'mac-a' })] }, a);
    assert.equal((await where()).id, 'mac-a');
    await push(server.url, s, { drives: [driveRecord('drv-a', { mounted: true, mounted_on: 'mac-b', last_seen: '2025-03-01T11:00:00+00:00' })] }, b);
    // A's eject arrives late: the drive is on B now and stays there.
    await push(server.url, s, { drives: [driveRecord('drv-a', { mounted: false })] }, a);
    assert.equal((await where()).id, 'mac-b');
    await push(server.url, s, { drives: [driveRecord('drv-a', { mounted: false, last_seen: '2025-03-01T12:00:00+00:00' })] }, b);
    assert.equal(await where(), null);
    // A record that says connected without naming the computer means the sender.
    await push(server.url, s, { drives: [driveRecord('drv-a', { mounted: true, mounted_on: null })] }, a);
    assert.equal((await where()).id, 'mac-a');
  });

  test('a folder that shrank loses its last rows; one whose files are all gone loses every row', async () => {
    const s = await newStudio(server.url, 'Shrink');
    const files = (n, p = 'f') => Array.from({ length: n }, (_, i) => [`${p}${String(i).padStart(4, '0')}.jpg`, 1, 1]);
    await push(server.url, s, {
      folders: [0, 1, 2].map((p) => folderRow('drv-a', 'X', p, files(500, `p${p}`))).concat([folderRow('drv-a', 'Y', 0, files(3)), folderRow('drv-a', 'Y', 1, files(2))]),
    });
    await push(server.url, s, {
      folders_del: [{ drive_id: 'drv-a', path: 'X', from_part: 1 }, { drive_id: 'drv-a', path: 'Y', from_part: 0 }],
      folders: [folderRow('drv-a', 'X', 0, files(2, 'new'))],
    });
    const rows = (await seedAll(server.url, s.token, 'drv-a')).flat();
    assert.deepEqual(rows.map((r) => [r.path, r.part, r.files]), [['X', 0, 2]]);
  });

  test('a drive taken out: its listings, labels and deletions go only when the user forgot it', async () => {
    const s = await newStudio(server.url, 'Forget');
    for (const id of ['drv-dup', 'drv-gone']) {
      await push(server.url, s, {
        drives: [driveRecord(id)],
        drive_info: [{ id, label: `L ${id}`, location: null, notes: null }],
        deletions: [deletion(id === 'drv-dup' ? 1 : 2, { drive_id: id })],
        folders: [folderRow(id, 'A', 0, [['a.jpg', 1, 1]])],
      });
    }
    const r = await push(server.url, s, { drives_del: [{ id: 'drv-dup' }, { id: 'drv-gone', forget: true }] });
    assert.equal(r.status, 200);
    const d = await tableDump(s.team.id);
    assert.deepEqual(d.drives.map((x) => x.id), []);
    assert.deepEqual(d.drive_info.map((x) => x.id), ['drv-dup']);
    assert.deepEqual(d.folders.map((x) => x.drive_id), ['drv-dup']);
    assert.deepEqual(d.deletions.map((x) => x.drive_id), ['drv-dup']);
  });

  test('a deletion record sent again with its Trash emptied replaces the earlier state', async () => {
    const s = await newStudio(server.url, 'Emptied');
    await push(server.url, s, { deletions: [deletion(5)] });
    await push(server.url, s, { deletions: [deletion(5, { emptied_at: '2025-03-03T00:00:00+00:00' })] });
    const r = (await call(server.url, 'GET', '/api/agent/deletions', { token: s.token })).body;
    assert.equal(r.deletions.length, 1);
    assert.equal(r.deletions[0].emptied_at, '2025-03-03T00:00:00+00:00');
  });

  test('records the service cannot use are skipped and named; the rest of the envelope is stored', async () => {
    const s = await newStudio(server.url, 'Skips');
    const r = await push(server.url, s, {
      drives: [driveRecord('drv-ok'), { volume_name: 'no id' }, 'text'],
      folders: [folderRow('drv-ok', 'A', 0, [['a', 1, 1]]), { drive_id: 'drv-ok', path: 'B', part: -1, listing: '' }],
      deletions: [{ name: 'no local id' }],
      files: [{ path: 'left over from an old release' }],
    });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body.stored, { drives: 1, deletions: 0, folders: 1 });
    assert.deepEqual(r.body.skipped.map((x) => [x.key, x.index]), [['drives', 1], ['drives', 2], ['deletions', 0], ['folders', 1]]);
  });

  const bad = [
    ['no machine block', { drives: [] }, 400, /machine block/],
    ['a machine block without id', { machine: { name: 'x' } }, 400, /machine block/],
    ['a list that is not a list', { machine: { id: 'm' }, folders: {} }, 400, /"folders" must be a list/],
    ['not an object', [1, 2], 400, /JSON object/],
  ];
  for (const [what, body, status, message] of bad) {
    test(`an envelope with ${what} is refused whole`, async () => {
      const s = await newStudio(server.url, 'Bad');
      const r = await call(server.url, 'POST', '/api/agent/push', { token: s.token, body });
      assert.equal(r.status, status);
      assert.match(r.body.error, message);
    });
  }

  test('an envelope far beyond the budget is refused as too much, which the agent answers with smaller ones', async () => {
    const s = await newStudio(server.url, 'Huge');
    const big = { machine: s.machine, folders: [folderRow('drv-a', 'A', 0, [['x'.repeat(1600000), 1, 1]])] };
    const r = await call(server.url, 'POST', '/api/agent/push', { token: s.token, body: big });
    assert.equal(r.status, 413);
    assert.match(r.body.error.toLowerCase(), /limit/);
    const many = { machine: s.machine, events: Array.from({ length: 5001 }, (_, i) => event(i)) };
    const r2 = await call(server.url, 'POST', '/api/agent/push', { token: s.token, body: many });
    assert.equal(r2.status, 413);
    const none = await call(server.url, 'POST', '/api/agent/push', { body: { machine: s.machine } });
    assert.equal(none.status, 401);
  });

  test('an envelope at the full budget (29 statements, 300,000 bytes) is stored whole in one request', async () => {
    const s = await newStudio(server.url, 'Budget');
    // The agent's accounting: records per statement by kind, payload text lengths, and each
    // folder row as its listing's length plus 120.
    const env = {
      drives_del: Array.from({ length: 3 }, (_, i) => ({ id: `old-${i}` })),
      drives: Array.from({ length: 7 }, (_, i) => driveRecord(`drv-${i}`, { file_count: 1000 })),
      drive_info: [{ id: 'drv-0', label: 'Zero', location: 'Rack 1', notes: null }],
      jobs: Array.from({ length: 4 }, (_, i) => job(`job-${i}`, 'done', '2025-03-01T10:00:00+00:00')),
      events: Array.from({ length: 14 }, (_, i) => event(i)),
      deletions: Array.from({ length: 7 }, (_, i) => deletion(i + 1)),
      folders_del: Array.from({ length: 33 }, (_, i) => ({ drive_id: 'drv-0', path: `gone/${i}`, from_part: 0 })),
    };
    let used = 0;
    for (const k of ['drives_del', 'drives', 'drive_info', 'jobs', 'events', 'deletions']) used += env[k].reduce((n, r) => n + agentJson(r).length, 0);
    used += 33 * 80;
    const statements = 7;
    const rows = (29 - statements) * 14;
    let left = 300000 - used - rows * 120;
    env.folders = [];
    for (let i = 0; i < rows; i++) {
      const share = Math.floor(left / (rows - i));
      left -= share;
      // Lines of "IMG_nnnnnn.CR3\t25000000\t1700000000" (34 characters) joined by line feeds.
      const files = [];
      let len = -1;
      let n = 0;
      while (len + 35 <= share) {
        files.push([`IMG_${String(i * 1000 + n++).padStart(6, '0')}.CR3`, 25000000, 1700000000]);
        len += 35;
      }
      // The last name takes up what is left, so the row is exactly its share.
      files[files.length - 1][0] = files[files.length - 1][0].replace('.CR3', `${'x'.repeat(share - len)}.CR3`);
      env.folders.push(folderRow(`drv-${i % 7}`, `Shoots/2025/${String(i).padStart(3, '0')}`, 0, files));
    }
    const total = used + env.folders.reduce((n, r) => n + r.listing.length + 120, 0);
    assert.equal(total, 300000);
    const r = await push(server.url, s, env);
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.deepEqual(r.body.skipped, []);
    assert.equal(r.body.stored.folders, rows);
    // The 29 statements of the budget, and the one it holds back, which the computer's record uses.
    assert.ok(r.body.statements <= 30, `statements: ${r.body.statements}`);
    const count = await server.d1.prepare('SELECT count(*) AS n, sum(files) AS f FROM folders WHERE studio_id = ?').bind(s.team.id).first();
    assert.equal(count.n, rows);
    assert.equal(count.f, env.folders.reduce((n, x) => n + x.files, 0));
  });
});
