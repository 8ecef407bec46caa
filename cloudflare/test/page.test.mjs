// The phones' page in headless Chromium at a phone's size: signing in, a studio-wide search,
// what is plugged in where and a drive's folders, all under the page's Content-Security-Policy
// (any violation shows as a console error and fails the test). Screenshots are kept as test
// artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HERE } from '../local.mjs';
import { call, driveRecord, folderRow, newStudio, push, skip as noWorker, useWorker } from './helpers.mjs';

const CHROMIUM = '/usr/bin/chromium';
const ARTIFACTS = process.env.ORRERY_ARTIFACTS || join(HERE, '../build/artifacts');

function loadPlaywright() {
  for (const base of [HERE, join(HERE, '../tests/ui')]) {
    try {
      return createRequire(join(base, 'package.json'))('playwright-core');
    } catch {
      // try the next place
    }
  }
  return null;
}
const playwright = loadPlaywright();
const skip = noWorker ||
  (!existsSync(CHROMIUM) && 'chromium is not installed') ||
  (!playwright && 'playwright-core is not installed (scripts/install-deps)');

const server = useWorker();

test('a phone signs in, searches the studio and walks a drive', { skip, timeout: 120000 }, async () => {
  const s = await newStudio(server.url, 'Harbour Studio');
  await push(server.url, s, {
    drives: [
      driveRecord('drv-blue', { volume_name: 'BLUE 4TB', file_count: 3, used_bytes: 75000000, mounted: true, mounted_on: s.machine.id }),
      driveRecord('drv-red', { volume_name: 'RED 2TB', file_count: 1, used_bytes: 25000000 }),
    ],
    drive_info: [{ id: 'drv-blue', label: 'Weddings A', location: 'Desk', notes: null }],
    events: [{ at: '2025-06-01T09:00:00+00:00', drive_id: 'drv-blue', kind: 'mount', message: "'Weddings A' plugged in", bytes: null, count: null, machine_name: s.machine.name }],
    folders: [
      folderRow('drv-blue', 'Weddings/2025-06 Smith', 0, [['SMITH_0001.CR3', 25000000, 1717228800], ['SMITH_0002.CR3', 25000000, 1717228801]]),
      folderRow('drv-blue', '', 0, [['index.txt', 100, 1717228800]]),
      folderRow('drv-red', 'Archive', 0, [['smith_contract.pdf', 25000000, 1700000000]]),
    ],
  });

  const res = await fetch(`${server.url}/`);
  const csp = res.headers.get('content-security-policy');
  assert.match(csp, /default-src 'none'/);
  assert.match(csp, /script-src 'self'(;|$)/);
  assert.doesNotMatch(await res.text(), /<script>|<style|\sstyle=|\son[a-z]+=/i, 'the page has no inline script or style');

  const tmp = mkdtempSync(join(tmpdir(), 'corvida-phone-'));
  let context;
  try {
    context = await playwright.chromium.launchPersistentContext(join(tmp, 'profile'), {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
    const page = context.pages()[0] || (await context.newPage());
    const problems = [];
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(m.text());
    });
    page.on('pageerror', (e) => problems.push(e.message));
    const outside = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(server.url)) outside.push(r.url());
    });

    await page.goto(`${server.url}/`);
    await page.locator('#email').fill(s.email);
    await page.locator('#password').fill('not the password');
    await page.locator('#signin-form button[type=submit]').click();
    await page.locator('#message', { hasText: 'Wrong e-mail address or password.' }).waitFor();

    await page.locator('#password').fill(s.password);
    await page.locator('#signin-form button[type=submit]').click();
    await page.locator('#studio', { hasText: 'Harbour Studio' }).waitFor();

    await page.locator('#q').fill('smith');
    await page.locator('#search-form button[type=submit]').click();
    await page.locator('#search-note', { hasText: '3 files' }).waitFor();
    const results = await page.locator('#results li').allInnerTexts();
    assert.equal(results.length, 3);
    assert.ok(results.some((t) => t.includes('SMITH_0001.CR3') && t.includes('Weddings A') && t.includes(s.machine.name)), results.join('\n'));
    assert.ok(results.some((t) => t.includes('smith_contract.pdf') && t.includes('on the shelf')), results.join('\n'));
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'cloud-phone-search.png'), fullPage: true });

    await page.locator('.tab[data-tab=live]').click();
    await page.locator('#computers li', { hasText: s.machine.name }).waitFor();
    assert.match(await page.locator('#computers').innerText(), /Weddings A/);
    await page.screenshot({ path: join(ARTIFACTS, 'cloud-phone-live.png'), fullPage: true });

    await page.locator('.tab[data-tab=drives]').click();
    await page.locator('#drive-list li', { hasText: 'Weddings A' }).click();
    await page.locator('#entries li', { hasText: 'Weddings/' }).click();
    await page.locator('#entries li', { hasText: '2025-06 Smith/' }).click();
    await page.locator('#entries li', { hasText: 'SMITH_0002.CR3' }).waitFor();
    assert.match(await page.locator('#crumbs').innerText(), /Weddings A \/ Weddings \/ 2025-06 Smith/);
    await page.screenshot({ path: join(ARTIFACTS, 'cloud-phone-folder.png'), fullPage: true });

    // Signing out ends the browser's token on the service too.
    const token = await page.evaluate(() => localStorage.getItem('corvida-token'));
    await page.locator('#signout').click();
    await page.locator('#signin').waitFor();
    assert.equal((await call(server.url, 'GET', '/api/agent/live', { token })).status, 401);

    assert.deepEqual(outside, []);
    assert.deepEqual(problems.filter((p) => !/401/.test(p)), []);
  } finally {
    if (context) await context.close();
    rmSync(tmp, { recursive: true, force: true });
  }
});
