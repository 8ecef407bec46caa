// Backups checked and files at risk in a real browser against the built program: a folder that
// exists on one drive alone is listed on the Catalogue screen and opens the copy form with itself
// as the source; a copy of another folder is read back from its drive's page, and a byte changed
// on the drive afterwards is reported by the next check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, plug, skip, withPanel } from './harness.mjs';

// The settings route comes with the settings screen.
const expected = (r) => new URL(r.url()).pathname === '/api/settings';

test('files at risk open the copy form, and a drive page checks its copies', { skip, timeout: 280000 }, () =>
  withPanel('orrery-scrub-', { path: '/#catalogue', expected }, async ({ tmp, volumes, page, url }) => {
    plug(tmp, volumes, 'Shoot', { 'Day1/a.jpg': 'a'.repeat(5000), 'Solo/c.jpg': 'c'.repeat(3000) });
    plug(tmp, volumes, 'Backup', {});
    const card = (name) => page.locator('.catalogue-drive', { has: page.locator('.drive-name', { hasText: new RegExp(`^${name}$`) }) });
    for (const name of ['Shoot', 'Backup']) await card(name).getByText('indexed just now').waitFor({ timeout: 60000 });
    const backup = await card('Backup').getAttribute('data-id');

    // Copied once: Day1 goes to the backup and leaves the list; Solo stays.
    const started = await page.evaluate(async (body) => {
      const r = await fetch('/api/copy', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      return r.json();
    }, JSON.stringify({ sources: [join(volumes, 'Shoot', 'Day1')], dests: [join(volumes, 'Backup')], title: 'Day one' }));
    assert.ok(started.id, JSON.stringify(started));
    await page.goto(`${url}/#history`);
    await page.locator(`.job[data-id="${started.id}"][data-status="done"]`).waitFor({ timeout: 60000 });
    await page.goto(`${url}/#catalogue`);
    const solo = page.locator('#at-risk .removed-row[data-folder="Solo"]');
    await page.locator('#at-risk .removed-row[data-folder="Day1"]').waitFor({ state: 'detached', timeout: 30000 });
    await solo.waitFor();
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'at-risk-light.png'), fullPage: true });
    await solo.locator('[data-action="copy-at-risk"]').click();
    await page.locator('#copy-sources', { hasText: join(volumes, 'Shoot', 'Solo') }).waitFor();

    // The drive's page checks its copies on request, and finds a changed byte.
    await page.goto(`${url}/#drive/${encodeURIComponent(backup)}`);
    const check = page.locator('#drive-check');
    await check.locator('[data-action="scrub"]').click();
    await check.getByText('1 copy, all as they were copied.').waitFor({ timeout: 60000 });
    const copy = join(volumes, 'Backup', 'Day1', 'a.jpg');
    writeFileSync(copy, readFileSync(copy, 'utf8').replace(/^a/, 'b'));
    await check.locator('[data-action="scrub"]').click();
    await check.locator('.check-findings li', { hasText: 'Day1/a.jpg on Backup changed since it was copied on' }).waitFor({ timeout: 60000 });
    await check.getByText('1 copy, 1 changed.').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'drive-check-light.png'), fullPage: true });
  }));
