// The studio account, the settings and the studio-wide screens in a real browser: two built
// `orrery` programs (two data folders; the second in a host-name namespace of its own when the
// test runs as root, so that it is another computer to the cloud) against the stand-in cloud
// service over real HTTP. A studio is created, signed out of and into (a wrong password first),
// joined from the second computer with the invite code, a setting is changed and takes effect,
// the second computer's drive shows in the live view, and the phones' QR code decodes with
// zbarimg. Screenshots are kept as test artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ARTIFACTS, EXE, freePort, launch, skip as noBrowser, startProgram } from './harness.mjs';

const CLOUD = process.env.ORRERY_FAKE_CLOUD;
const ZBAR = ['/usr/bin/zbarimg', '/usr/local/bin/zbarimg'].find(existsSync);
const skip =
  noBrowser ||
  (!ZBAR && 'zbarimg is not installed (scripts/install-deps)') ||
  (!(CLOUD && existsSync(CLOUD)) && 'ORRERY_FAKE_CLOUD does not name the stand-in service');

// A computer: its data folder, its drives' folder and its running program.
async function computer(tmp, name, cloudUrl, ownHost) {
  const home = join(tmp, name, 'home');
  const volumes = join(tmp, name, 'Volumes');
  mkdirSync(home, { recursive: true });
  mkdirSync(volumes, { recursive: true });
  const port = await freePort();
  writeFileSync(join(home, 'config.json'), JSON.stringify({ volumes_root: volumes, port, cloud_url: cloudUrl }));
  // Another host name makes another machine id; the namespace needs root.
  const argv = ownHost
    ? ['unshare', '--uts', 'sh', '-c', `hostname ${name} && exec "$0" --no-menubar`, EXE]
    : [EXE, '--no-menubar'];
  const p = startProgram(argv, { ORRERY_HOME: home, ORRERY_CLOUD: '' },
    /CORVIDA running \u2014 open (http:\/\/127\.0\.0\.1:\d+)\n/);
  return { name, home, volumes, ...p, url: await p.address };
}

async function json(url, init) {
  const r = await fetch(url, init);
  assert.ok(r.ok, `${url}: ${r.status} ${await r.clone().text()}`);
  return r.json();
}

async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const config = (c) => JSON.parse(readFileSync(join(c.home, 'config.json'), 'utf8'));

test('a studio is created, signed into and joined, and its computers see each other', { skip, timeout: 240000 }, async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'orrery-account-'));
  const procs = [];
  let context;
  try {
    const cloudPort = await freePort();
    const cloud = startProgram([CLOUD, '--port', String(cloudPort)], {}, /fake_cloud listening on (http:\/\/127\.0\.0\.1:\d+)\n/);
    procs.push(cloud.child);
    const cloudUrl = await cloud.address;
    const a = await computer(tmp, 'studio-a', cloudUrl, false);
    procs.push(a.child);
    const b = await computer(tmp, 'studio-b', cloudUrl, process.getuid && process.getuid() === 0);
    procs.push(b.child);

    context = await launch(join(tmp, 'profile'), { width: 1280, height: 900 });
    const problems = [];
    const watch = (page) => {
      page.on('pageerror', (e) => problems.push(String(e)));
      page.on('console', (m) => {
        if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(m.text());
      });
    };
    const pa = context.pages()[0] || (await context.newPage());
    watch(pa);
    mkdirSync(ARTIFACTS, { recursive: true });
    const shot = (page, name) => page.screenshot({ path: join(ARTIFACTS, name), fullPage: true });

    // Computer A, signed out: the studio screens say plainly that there is no cloud yet.
    await pa.goto(a.url + '/#studio');
    await pa.locator('#studio-problem', { hasText: 'Cloud not set up' }).waitFor();
    await shot(pa, 'studio-not-set-up.png');

    // A creates the studio.
    await pa.goto(a.url + '/#account');
    await pa.locator('#account-signed-out').waitFor();
    assert.equal(await pa.inputValue('#account-url'), cloudUrl);
    await shot(pa, 'account-signed-out.png');
    await pa.click('button[data-mode="signup"]');
    await pa.fill('#account-studio', 'Fox & Finch Weddings');
    await pa.fill('#account-name', 'Ada');
    await pa.fill('#account-email', 'ada@fox.test');
    await pa.fill('#account-password', 'correct horse');
    await pa.click('#account-go');
    await pa.locator('#account-signed-in').waitFor();
    assert.match(await pa.locator('#account-signed-in').textContent(), /Fox & Finch Weddings/);
    assert.match(await pa.locator('#account-signed-in').textContent(), /ada@fox\.test/);

    // The token is in A's settings file, readable by its owner alone, and nowhere on the page.
    const token = config(a).cloud_token;
    assert.ok(token);
    assert.equal(statSync(join(a.home, 'config.json')).mode & 0o777, 0o600);
    assert.ok(!(await pa.content()).includes(token));
    assert.ok(!readFileSync(join(a.home, 'orrery.log'), 'utf8').includes(token));

    // The phones' QR code, read from the page's canvas by a real decoder.
    const png = await pa.evaluate(() => document.getElementById('phones-qr').toDataURL('image/png').split(',')[1]);
    writeFileSync(join(tmp, 'phones.png'), Buffer.from(png, 'base64'));
    const read = execFileSync(ZBAR, ['--raw', '-q', join(tmp, 'phones.png')],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    assert.equal(read.trim(), cloudUrl);
    await pa.click('#account-check');
    await pa.locator('#account-msg', { hasText: 'Connected. Uploading now.' }).waitFor();
    await shot(pa, 'account-signed-in.png');
    const invite = (await json(a.url + '/api/account')).team.invite_code;
    assert.match(await pa.locator('#account-signed-in .rows').textContent(), new RegExp(`Invite code${invite}`));

    // Out, then in: a wrong password reads as the service says it, the right one signs in.
    await pa.click('#account-signout');
    await pa.locator('#account-signed-out').waitFor();
    assert.equal(config(a).cloud_token, '');
    assert.equal(await pa.inputValue('#account-email'), 'ada@fox.test');
    await pa.fill('#account-password', 'wrong horse');
    await pa.click('#account-go');
    await pa.locator('#account-msg', { hasText: 'Wrong email or password.' }).waitFor();
    await shot(pa, 'account-wrong-password.png');
    await pa.fill('#account-password', 'correct horse');
    await pa.click('#account-go');
    await pa.locator('#account-signed-in').waitFor();

    // A setting changes and takes effect at once: a new card type is offered by the offload form.
    await pa.goto(a.url + '/#settings');
    const types = pa.locator('section[data-setting="card_types"]');
    await types.locator('input').fill('xq');
    await types.getByRole('button', { name: 'Add' }).click();
    await types.locator('.form-msg', { hasText: 'saved, in effect now' }).waitFor();
    const st = await json(a.url + '/api/status');
    assert.deepEqual(st.card_types, ['CV', 'CP', 'TV', 'TP', 'XQ']);
    await pa.locator('input[data-key="verify_copies"]').uncheck();
    await pa.locator('section .form-msg', { hasText: 'Verifying copies: saved' }).waitFor();
    assert.equal((await json(a.url + '/api/settings')).verify_copies, false);
    await shot(pa, 'settings.png');
    await pa.goto(a.url + '/#copy');
    await pa.locator('#offload-type option', { hasText: 'XQ' }).waitFor({ state: 'attached' });

    // Computer B joins the studio with the code, from its own panel.
    const pb = await context.newPage();
    watch(pb);
    await pb.goto(b.url + '/#account');
    await pb.locator('#account-signed-out').waitFor();
    await pb.click('button[data-mode="join"]');
    await pb.fill('#account-code', invite);
    await pb.fill('#account-name', 'Bo');
    await pb.fill('#account-email', 'bo@fox.test');
    await pb.fill('#account-password', 'battery staple');
    await pb.click('#account-go');
    await pb.locator('#account-signed-in', { hasText: 'Fox & Finch Weddings' }).waitFor();
    assert.match(await pb.locator('#account-signed-in').textContent(), /member/);

    // B has a drive plugged in; what its upload carries (its drive record, as its status shows
    // it, and a folder row) reaches the cloud with B's own sign-in.
    mkdirSync(join(b.volumes, 'Backup B'));
    writeFileSync(join(b.volumes, 'Backup B', 'first-dance.mov'), 'movie');
    const stB = await until(async () => {
      const s = await json(b.url + '/api/status');
      return (s.volumes || []).some((v) => v.volume_name === 'Backup B') && s;
    }, 'B to see its drive');
    const drive = stB.volumes.find((v) => v.volume_name === 'Backup B');
    const envelope = {
      machine: { id: stB.machine_id, name: stB.machine, app_version: stB.version },
      drives: [{ ...drive, mounted: 1 }],
      folders: [{ drive_id: drive.id, path: '', part: 0, files: 1, bytes: 5, newest: 1700000000, listing: 'first-dance.mov\t5\t1700000000' }],
    };
    await json(cloudUrl + '/api/agent/push', {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${config(b).cloud_token}` },
      body: JSON.stringify(envelope),
    });

    // A sees B's drive connected on B in the live view, finds B's file, and opens its folder.
    await pa.goto(a.url + '/#studio/live');
    const onB = pa.locator(`[data-computer="${stB.machine_id}"]`);
    await onB.locator('[data-drive]', { hasText: 'Backup B' }).waitFor();
    assert.match(await onB.textContent(), /connected/);
    await shot(pa, 'studio-live.png');
    await pa.goto(a.url + '/#studio/search?q=dance');
    await pa.locator('#studio-results', { hasText: 'first-dance.mov' }).waitFor();
    await shot(pa, 'studio-search.png');
    await pa.locator('#studio-results a', { hasText: 'first-dance.mov' }).click();
    await pa.locator('#studio-folder', { hasText: 'first-dance.mov' }).waitFor();
    await shot(pa, 'studio-folder.png');
    await pa.goto(a.url + '/#studio/deletions');
    await pa.locator('#studio-deletions').waitFor();

    assert.deepEqual(problems, []);
  } catch (e) {
    // What each page showed when it went wrong.
    if (context) {
      for (const [i, page] of context.pages().entries())
        await page.screenshot({ path: join(ARTIFACTS, `account-failure-${i}.png`), fullPage: true }).catch(() => {});
    }
    throw e;
  } finally {
    if (context) await context.close();
    for (const p of procs.reverse()) p.kill('SIGKILL');
    rmSync(tmp, { recursive: true, force: true });
  }
});
