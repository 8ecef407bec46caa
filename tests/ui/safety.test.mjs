// "Safe to format" in a real browser against the built program: a camera card (a folder under a
// temporary volumes root) is offloaded from the copy screen to one backup drive, then to the
// second; the card's tile and the offload form say "Not yet" with the files a click away until
// the second copy is verified, and only then "Safe to format". The copy's ASC MHL list is a link
// away on the History screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, plug, skip, withPanel } from './harness.mjs';

// The settings route comes with the settings screen; a preview not made (yet) is a 404.
const expected = (r) => r.url().endsWith('/api/settings') ||
  (r.status() === 404 && new URL(r.url()).pathname === '/api/thumb');

test('a card is safe to format only once both backups are verified', { skip, timeout: 280000 }, () =>
  withPanel('orrery-safety-', { expected }, async ({ tmp, volumes, page }) => {
    plug(tmp, volumes, 'Backup A', { 'old.txt': 'a' });
    plug(tmp, volumes, 'Backup B', { 'old.txt': 'b' });
    plug(tmp, volumes, 'EOS_DIGITAL', {
      'DCIM/100CANON/IMG_0001.CR3': 'raw one',
      'DCIM/100CANON/IMG_0002.CR3': 'raw two',
    });
    const tile = page.locator('.drive', { hasText: 'EOS_DIGITAL' });
    await tile.getByText('Not yet — 2 files have fewer than 2 verified copies').waitFor({ timeout: 60000 });
    await tile.locator('[data-action="short-files"]').click();
    assert.deepEqual(await tile.locator('.short-files li').allTextContents(),
      ['DCIM/100CANON/IMG_0001.CR3', 'DCIM/100CANON/IMG_0002.CR3']);
    await page.locator('.drive', { hasText: 'Backup B' }).getByText('Up to date').waitFor({ timeout: 60000 });

    // One offload per drive, from the copy screen.
    await page.click('a[data-view="copy"]');
    await page.fill('#offload-date', '2024-06-01');
    await page.fill('#offload-couple', 'Anna & Ben');
    const safety = page.locator('#offload-safety');
    for (const [n, drive] of ['Backup A', 'Backup B'].entries()) {
      for (const box of await page.locator('#offload-dests input:checked').all()) await box.uncheck();
      await page.locator('#offload-dests .check', { hasText: drive }).click();
      await page.locator('#offload-preview.ready', { hasText: drive }).waitFor();
      if (n === 1) assert.match(await safety.textContent(), /^Not yet — 2 files have fewer than 2 verified copies/);
      await page.click('#offload-start');
      await page.locator('#offload-msg', { hasText: 'Offload started.' }).waitFor();
      const job = page.locator('#recent-jobs .job', { hasText: 'Anna & Ben · CV Card 1' }).nth(n);
      await job.locator('.chip', { hasText: 'Verified' }).waitFor({ timeout: 60000 });
    }
    await safety.getByText('Safe to format — every file verified on Backup A and Backup B')
      .waitFor({ timeout: 30000 });
    await page.click('a[data-view="overview"]');
    await tile.getByText('Safe to format — every file verified on Backup A and Backup B').waitFor();
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'safe-to-format.png'), fullPage: true });

    // The verified copy's hash list, from the History screen.
    await page.click('a[data-view="history"]');
    const link = page.locator('#view-history [data-action="mhl"]').first();
    await link.waitFor({ timeout: 30000 });
    const xml = await page.evaluate(async (href) => (await fetch(href)).text(), await link.getAttribute('href'));
    assert.match(xml, /<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0">/);
    assert.match(xml, /<path size="7" lastmodificationdate="[^"]+">DCIM\/100CANON\/IMG_0001.CR3<\/path>/);
  }));
