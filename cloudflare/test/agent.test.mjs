// End to end: the real agent program signs a studio up through its own panel and syncs a drive to
// the Worker over loopback; the studio-wide reads then show exactly what the agent indexed, a
// file removed from the drive leaves them, a copy made through the panel reaches them (the job
// and the backup's listing), and a second computer that joins with the studio's code sees the
// first one's drive in "live" and seeds that drive from the Worker when it is plugged in there. The agent comes from $ORRERY_BIN (the build passes it).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { HERE } from '../local.mjs';
import { call, seedAll, skip as noWorker, waitFor } from './helpers.mjs';

const BIN = process.env.ORRERY_BIN;
const skip = noWorker ||
  (!BIN && 'ORRERY_BIN does not name the agent program') ||
  (!existsSync(BIN) && `the agent program ${BIN} does not exist`);

// A debug agent on a busy machine: generous deadlines, never a fixed wait.
const DEADLINE = 60000;
const PASSWORD = 'correct horse battery';

// Processes this file started, stopped in `after` whatever happened.
const started = [];

// Starts a program and waits for the line that `pattern` matches; the process and the match.
function startUntil(cmd, args, env, pattern) {
  const proc = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  started.push(proc);
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail(new Error('no start line in time')), DEADLINE);
    function fail(e) {
      clearTimeout(timer);
      reject(new Error(`${cmd} ${args.join(' ')}: ${e.message}\n${out}`));
    }
    const seen = (chunk) => {
      out += chunk;
      const m = out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve({ proc, match: m });
      }
    };
    proc.stdout.setEncoding('utf8').on('data', seen);
    proc.stderr.setEncoding('utf8').on('data', seen);
    proc.on('error', fail);
    proc.on('exit', (code, sig) => fail(new Error(`exited (${code ?? sig}) before starting`)));
  });
}

async function stop(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const gone = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
  await gone;
  clearTimeout(timer);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One agent: its own data folder and volumes root; `wrap` runs it inside another command.
async function startAgent(root, name, wrap = []) {
  const home = join(root, name, 'home');
  const volumes = join(root, name, 'volumes');
  mkdirSync(home, { recursive: true });
  mkdirSync(volumes, { recursive: true });
  writeFileSync(join(home, 'config.json'), JSON.stringify({ volumes_root: volumes, port: await freePort() }));
  const [cmd, ...args] = [...wrap, BIN];
  const { match } = await startUntil(cmd, args, { ORRERY_HOME: home }, /CORVIDA running \u2014 open (http:\/\/\S+)/);
  const agent = { home, volumes, url: match[1] };
  // The panel answers while the agent still starts; its identity and drives come after.
  await waitFor(async () => (await status(agent)).starting === false, DEADLINE);
  return agent;
}

// A request to an agent's panel as its page sends it (same origin, JSON).
async function panel(agent, method, path, body) {
  const res = await fetch(agent.url + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await res.json();
  return { status: res.status, body: data };
}

const status = async (agent) => (await panel(agent, 'GET', '/api/status')).body;

// The files under a folder as the catalogue lists them: "path\tsize\tmtime", sorted.
function filesOn(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (!e.isFile() || e.name === '.orrery.json') continue;
    const p = join(e.parentPath ?? e.path, e.name);
    const st = statSync(p);
    out.push(`${relative(dir, p)}\t${st.size}\t${Math.floor(st.mtimeMs / 1000)}`);
  }
  return out.sort();
}

// Every file the Worker holds for a drive, from its seed pages, in the same form.
async function filesInCloud(base, token, driveId) {
  const out = [];
  for (const row of (await seedAll(base, token, driveId)).flat()) {
    for (const line of row.listing ? row.listing.split('\n') : []) out.push(row.path ? `${row.path}/${line}` : line);
  }
  return out.sort();
}

const DRIVE_FILES = {
  'notes.txt': 'call the couple on Monday\n',
  'Shoots/2024-06-01 Wedding/IMG_0001.CR3': 'a'.repeat(1500),
  'Shoots/2024-06-01 Wedding/IMG_0002.CR3': 'b'.repeat(2300),
  'Shoots/2024-06-01 Wedding/Réunion clip.mov': 'c'.repeat(700),
  'Shoots/2024-07-12 Portraits/portrait_final.tif': 'd'.repeat(4100),
};

// Running a second computer needs a host name of its own: the agent derives its machine id
// from it. A UTS namespace gives one without touching the machine's.
const ownHostName = spawnSync('unshare', ['-u', 'true']).status === 0;

describe('the agent and the Worker', { skip, timeout: 5 * DEADLINE }, () => {
  let root;
  let cloud;
  let first;
  let drive;
  let team;
  let token;
  let second;
  const owner = { studio: 'Harbour Light Studio', name: 'Owner', email: 'owner@harbourlight.test', password: PASSWORD };

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'corvida-e2e-'));
    const c = await startUntil(process.execPath, [join(HERE, 'dev-server.mjs'), '--port', '0'], {}, /CORVIDA cloud running \u2014 (http:\/\/\S+)/);
    cloud = c.match[1];
    first = await startAgent(root, 'first');
    const archive = join(first.volumes, 'Archive');
    for (const [path, content] of Object.entries(DRIVE_FILES)) {
      mkdirSync(join(archive, path, '..'), { recursive: true });
      writeFileSync(join(archive, path), content);
    }
    // The drive is indexed before the studio exists, so everything goes up with the sign-up.
    drive = await waitFor(async () => {
      const v = (await status(first)).volumes.find((x) => x.volume_name === 'Archive');
      return v && v.last_indexed && !v.indexing && v.file_count === Object.keys(DRIVE_FILES).length && v;
    }, DEADLINE);
    drive.path = archive;
  });

  after(async () => {
    await Promise.all(started.map(stop));
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('a studio signed up through the panel gets exactly the agent catalogue', async () => {
    const r = await panel(first, 'POST', '/api/account/signup', { url: cloud, ...owner });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    team = r.body.team;
    assert.equal(team.name, owner.studio);
    assert.equal(team.role, 'owner');
    assert.ok(team.invite_code, 'the owner sees the studio code');

    const sync = await waitFor(async () => {
      const s = (await status(first)).sync;
      return s.enabled && s.pending === 0 && s.last_ok && s.status === 'online' && s;
    }, DEADLINE);
    assert.equal(sync.last_error, null);
    assert.equal(sync.stuck, 0);

    // Signed in as the phones' page signs in.
    const login = await call(cloud, 'POST', '/api/web/login', { body: { email: owner.email, password: PASSWORD } });
    assert.equal(login.status, 200, JSON.stringify(login.body));
    token = login.body.token;

    const local = await status(first);
    const live = await call(cloud, 'GET', '/api/agent/live', { token });
    assert.equal(live.status, 200);
    assert.equal(live.body.studio.id, team.id);
    assert.deepEqual(live.body.computers.map((c) => [c.id, c.name, c.online]), [[local.machine_id, local.machine, true]]);
    // The drive and the computer's own disk, both on this computer; nothing else.
    assert.deepEqual(
      live.body.drives.map((d) => [d.id, d.name, d.mounted_on && d.mounted_on.id]).sort(),
      [[drive.id, 'Archive', local.machine_id], [local.internal.id, local.internal.volume_name, local.machine_id]].sort(),
    );
    const cloudDrive = live.body.drives.find((d) => d.id === drive.id);
    assert.equal(cloudDrive.file_count, Object.keys(DRIVE_FILES).length);
    assert.equal(cloudDrive.used_bytes, Object.values(DRIVE_FILES).reduce((n, c) => n + Buffer.byteLength(c), 0));

    assert.deepEqual(await filesInCloud(cloud, token, drive.id), filesOn(drive.path));

    const found = await call(cloud, 'GET', `/api/agent/search?q=${encodeURIComponent('réunion')}`, { token });
    assert.equal(found.status, 200);
    assert.deepEqual(found.body.results.map((x) => [x.drive_id, x.path, x.connected]), [
      [drive.id, 'Shoots/2024-06-01 Wedding/Réunion clip.mov', true],
    ]);
    const top = await call(cloud, 'GET', `/api/agent/folder?d=${drive.id}&path=Shoots`, { token });
    assert.deepEqual(top.body.folders.map((f) => [f.name, f.files]), [['2024-06-01 Wedding', 3], ['2024-07-12 Portraits', 1]]);
  });

  test('a file removed from the drive leaves the studio-wide reads', async (t) => {
    if (!token) return t.skip('the studio was not made');
    const gone = 'Shoots/2024-06-01 Wedding/IMG_0002.CR3';
    rmSync(join(drive.path, gone));
    await waitFor(async () => {
      const d = await call(cloud, 'GET', `/api/agent/deletions?d=${drive.id}`, { token });
      return d.body.deletions.some((x) => x.folder === 'Shoots/2024-06-01 Wedding' && x.name === 'IMG_0002.CR3');
    }, DEADLINE);
    await waitFor(async () => (await status(first)).sync.pending === 0, DEADLINE);
    const found = await call(cloud, 'GET', '/api/agent/search?q=IMG_0002', { token });
    assert.deepEqual(found.body.results, []);
    assert.deepEqual(await filesInCloud(cloud, token, drive.id), filesOn(drive.path));
    assert.equal(filesOn(drive.path).length, Object.keys(DRIVE_FILES).length - 1);
  });

  test('a copy made through the panel reaches the Worker: its job and the backup\'s listing', async (t) => {
    if (!token) return t.skip('the studio was not made');
    const backupPath = join(first.volumes, 'Backup');
    mkdirSync(backupPath);
    const backup = await waitFor(async () => {
      const v = (await status(first)).volumes.find((x) => x.volume_name === 'Backup');
      return v && v.last_indexed && !v.indexing && v;
    }, DEADLINE);
    const source = join(drive.path, 'Shoots', '2024-07-12 Portraits');
    const r = await panel(first, 'POST', '/api/copy', { sources: [source], dests: [backupPath], title: 'Portraits to Backup' });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    const id = r.body.id;
    let job;
    await waitFor(async () => {
      job = (await panel(first, 'GET', '/api/jobs')).body.find((j) => j.id === id);
      return job && !['queued', 'copying', 'verifying'].includes(job.status);
    }, DEADLINE);
    assert.equal(job.status, 'done', JSON.stringify(job));
    await waitFor(async () => (await status(first)).sync.pending === 0, DEADLINE);

    const live = (await call(cloud, 'GET', '/api/agent/live', { token })).body;
    const up = live.jobs.find((j) => j.id === id);
    assert.ok(up, `job ${id} is in live: ${JSON.stringify(live.jobs)}`);
    assert.deepEqual(
      [up.status, up.verified, up.title, up.total_files, up.done_files, up.machine.id],
      ['done', true, 'Portraits to Backup', 1, 1, (await status(first)).machine_id],
    );
    // The copy is on the backup in the Worker exactly as on the disk, and search finds both.
    assert.deepEqual(filesOn(backupPath), ['2024-07-12 Portraits/portrait_final.tif\t4100\t' + filesOn(source)[0].split('\t')[2]]);
    assert.deepEqual(await filesInCloud(cloud, token, backup.id), filesOn(backupPath));
    const found = await call(cloud, 'GET', '/api/agent/search?q=portrait_final', { token });
    assert.deepEqual(found.body.results.map((x) => x.drive_id).sort(), [drive.id, backup.id].sort());
  });

  test('a second computer joins with the studio code and sees the first one\'s drive', { skip: !ownHostName && 'unshare -u is not permitted here' }, async (t) => {
    if (!team) return t.skip('the studio was not made');
    // A host name of its own gives the second agent a machine identity of its own.
    second = await startAgent(root, 'second', ['unshare', '-u', 'sh', '-c', 'hostname corvida-second && exec "$0"']);
    const me = await status(second);
    const firstId = (await status(first)).machine_id;
    assert.notEqual(me.machine_id, firstId);

    const r = await panel(second, 'POST', '/api/account/join', {
      url: cloud, code: team.invite_code, name: 'Assistant', email: 'assistant@harbourlight.test', password: PASSWORD,
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(r.body.team.id, team.id);
    second.signedIn = true;

    // Read through the second agent's own panel, as its studio-wide view does.
    let last;
    const live = await waitFor(async () => {
      last = await panel(second, 'GET', '/api/cloud/live');
      return last.status === 200 && last.body.computers.some((c) => c.id === me.machine_id) && last.body;
    }, DEADLINE).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(last)}`));
    assert.equal(live.studio.id, team.id);
    assert.deepEqual(live.computers.map((c) => c.id).sort(), [firstId, me.machine_id].sort());
    const archive = live.drives.find((d) => d.id === drive.id);
    assert.ok(archive, 'the first computer\'s drive is in live');
    assert.equal(archive.name, 'Archive');
    assert.equal(archive.mounted_on.id, firstId);
    assert.equal(archive.connected, true);
    assert.equal(archive.file_count, Object.keys(DRIVE_FILES).length - 1);
  });

  test('the second computer seeds a drive it has never indexed from the Worker', async (t) => {
    if (!second || !second.signedIn) return t.skip('the second computer did not join');
    // The same drive, carried over: its marker, files and times as they are.
    cpSync(drive.path, join(second.volumes, 'Archive'), { recursive: true, preserveTimestamps: true });
    const want = filesOn(drive.path).length;
    const seeded = `seeded ${want} files for ${drive.id} from cloud`;
    const log = () => (existsSync(join(second.home, 'orrery.log')) ? readFileSync(join(second.home, 'orrery.log'), 'utf8') : '');
    await waitFor(() => log().includes(seeded), DEADLINE).catch((e) => assert.fail(`${e.message}: no "${seeded}" in\n${log()}`));
    // The scan that follows the seed ends; its totals then count the drive's files.
    let seen;
    await waitFor(async () => {
      const v = (await status(second)).volumes.find((x) => x.id === drive.id);
      seen = v;
      return v && v.indexing === null && v.stage === null && !v.queued && v.file_count === want;
    }, DEADLINE).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(seen)}`));
    // The seed held every file with its size and time: the scan found nothing new or gone.
    const events = (await panel(second, 'GET', '/api/events')).body;
    assert.deepEqual(events.filter((e) => e.kind === 'index_done' && e.drive_id === drive.id), []);
    const found = (await panel(second, 'GET', `/api/search?q=${encodeURIComponent('réunion')}`)).body;
    assert.equal(found.length, 1, JSON.stringify(found));
    assert.equal(found[0].drive_id, drive.id);
  });
});
