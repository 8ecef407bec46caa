// The catalogue screens in a real browser against the built program: drives plugged in (folders
// under a temporary volumes root) are listed with their place, found by search once they are on
// the shelf, browsed with their copy counts, removed by typing their name and restored; a
// deletion on a watched drive and a copy with its files show in the history. Screenshots in light and dark are kept as
// test artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, drawJpeg, plug, skip, withPanel } from './harness.mjs';

// The settings route comes with the settings screen; a preview not made (yet) is a 404; the
// wrong name typed below is refused with 400.
const expected = (r) => {
  const path = new URL(r.url()).pathname;
  return path === '/api/settings' || (r.status() === 404 && path === '/api/thumb') ||
    (r.status() === 400 && path.endsWith('/remove'));
};

test('the catalogue finds, browses, removes and restores drives', { skip, timeout: 280000 }, () =>
  withPanel('orrery-catalogue-', { path: '/#catalogue', expected }, async ({ tmp, volumes, page, url }) => {
    const jpeg = await drawJpeg(page);
    const other = Buffer.concat([jpeg, Buffer.from('x')]);
    plug(tmp, volumes, 'Main', {
      'Weddings/Anna/IMG_0001.JPG': jpeg,
      'Weddings/Anna/IMG_0002.JPG': other,
      'Weddings/Ben/IMG_0003.JPG': jpeg,
      'Weddings/Ben/notes.txt': 'vows',
    });
    plug(tmp, volumes, 'Backup', {
      'Weddings/Anna/IMG_0001.JPG': jpeg,
      'Weddings/Anna/IMG_0002.JPG': other,
    });
    plug(tmp, volumes, 'Shelf', { 'Archive/IMG_9999.JPG': jpeg });

    const card = (name) => page.locator('.catalogue-drive', { has: page.locator('.drive-name', { hasText: new RegExp(`^${name}$`) }) });
    for (const name of ['Main', 'Backup', 'Shelf'])
      await card(name).getByText('indexed just now').waitFor({ timeout: 60000 });
    const ids = {};
    for (const name of ['Main', 'Backup', 'Shelf']) ids[name] = await card(name).getAttribute('data-id');

    // Its place is edited in place, and it goes on the shelf.
    await card('Shelf').locator('[data-action="edit"]').click();
    await card('Shelf').locator('[data-field="location"]').fill('cabinet B');
    await card('Shelf').locator('[data-field="notes"]').fill('2019 archive');
    await card('Shelf').locator('[data-action="save"]').click();
    await card('Shelf').getByText('cabinet B').waitFor();
    rmSync(join(volumes, 'Shelf'), { recursive: true });
    await card('Shelf').locator('.badge', { hasText: 'On the shelf' }).waitFor({ timeout: 30000 });
    const order = await page.locator('.catalogue-drive .drive-name').allTextContents();
    // Connected drives first; this computer's own disk comes last.
    assert.deepEqual(order.slice(0, 3), ['Backup', 'Main', 'Shelf']);
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'catalogue-light.png'), fullPage: true });

    // Found by search while on the shelf; the result opens its folder.
    await page.fill('#search-box', 'img_9999');
    const result = page.locator('#search-results .result', { hasText: 'IMG_9999.JPG' });
    await result.waitFor();
    assert.match(await result.textContent(), /on the shelf: cabinet B/);
    assert.match(await result.textContent(), /1 copy/);
    await page.screenshot({ path: join(ARTIFACTS, 'search-light.png'), fullPage: true });
    await result.click();
    await page.locator('.entry[data-name="IMG_9999.JPG"]').waitFor();
    assert.equal(new URL(page.url()).hash, `#drive/${encodeURIComponent(ids.Shelf)}?folder=Archive`);
    assert.match(await page.locator('.crumbs').textContent(), /Shelf›Archive/);

    // Two copies next to one: Anna is on Backup too, Ben only here.
    await page.goto(`${url}/#drive/${encodeURIComponent(ids.Main)}?folder=Weddings`);
    const anna = page.locator('.entry[data-name="Anna"]');
    const ben = page.locator('.entry[data-name="Ben"]');
    await anna.locator('[data-copies="2"]').waitFor();
    await ben.locator('[data-copies="1"]').waitFor();
    assert.match(await anna.textContent(), /also on Backup \(connected\)/);
    assert.equal(await ben.locator('.copies.risk').count(), 1);
    await anna.click();
    await page.locator('.entry[data-name="IMG_0001.JPG"] [data-copies="2"]').waitFor();
    await page.waitForFunction(() => {
      const imgs = [...document.querySelectorAll('#drive-media img')];
      return imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0);
    }, null, { timeout: 60000 });
    await page.screenshot({ path: join(ARTIFACTS, 'drive-photos-light.png'), fullPage: true });
    await page.goto(`${url}/#drive/${encodeURIComponent(ids.Main)}?folder=Weddings`);
    await anna.locator('[data-copies="2"]').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'drive-light.png'), fullPage: true });

    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: join(ARTIFACTS, 'drive-dark.png'), fullPage: true });
    await page.goto(`${url}/#search?q=IMG`);
    await page.locator('#search-results .result').first().waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'search-dark.png'), fullPage: true });
    await page.goto(`${url}/#catalogue`);
    await card('Shelf').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'catalogue-dark.png'), fullPage: true });
    await page.emulateMedia({ colorScheme: 'light' });

    // Removed by typing its name, then restored: being still plugged in, it comes back.
    await card('Backup').locator('[data-action="remove"]').click();
    await card('Backup').locator('[data-action="remove-continue"]').click();
    await card('Backup').locator('[data-field="confirm"]').fill('Back');
    await card('Backup').locator('[data-action="remove-confirm"]').click();
    await card('Backup').getByText('Type the drive\'s name exactly to confirm.').waitFor();
    await card('Backup').locator('[data-field="confirm"]').fill(' backup ');
    await card('Backup').locator('[data-action="remove-confirm"]').click();
    await card('Backup').waitFor({ state: 'detached' });
    const removed = page.locator('#removed-drives .removed-row', { hasText: 'Backup' });
    await removed.waitFor();
    await removed.locator('[data-action="restore"]').click();
    await removed.waitFor({ state: 'detached' });
    await card('Backup').getByText('indexed just now').waitFor({ timeout: 60000 });

    // A file deleted on a watched drive is listed with how it went.
    rmSync(join(volumes, 'Main', 'Weddings', 'Ben', 'IMG_0003.JPG'));
    await page.goto(`${url}/#history/deletions`);
    const gone = page.locator('.deletion', { hasText: 'IMG_0003.JPG' });
    await gone.waitFor({ timeout: 60000 });
    assert.match(await gone.textContent(), /Main · Weddings\/Ben · file · /);
    await page.screenshot({ path: join(ARTIFACTS, 'deletions-light.png'), fullPage: true });
    await page.goto(`${url}/#history/activity`);
    await page.locator('.event[data-kind="drive_removed"]').waitFor();

    // A copy in the history lists the files it wrote.
    const started = await page.evaluate(async (body) => {
      const r = await fetch('/api/copy', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      return r.json();
    }, JSON.stringify({ sources: [join(volumes, 'Main', 'Weddings', 'Ben')], dests: [join(volumes, 'Backup')], title: 'Ben to Backup' }));
    assert.ok(started.id, JSON.stringify(started));
    await page.goto(`${url}/#history`);
    const job = page.locator(`.job[data-id="${started.id}"][data-status="done"]`);
    await job.waitFor({ timeout: 60000 });
    await job.locator('[data-action="files"]').click();
    await job.locator('.item-row[data-status="verified"]', { hasText: 'notes.txt' }).waitFor();
    assert.equal(await job.locator('[data-action="files"]').textContent(), 'Files (1)');

    // A drive's top: its folders at a glance above the folder view.
    await page.goto(`${url}/#drive/${encodeURIComponent(ids.Main)}`);
    await page.locator('#drive-folders .folder-row', { hasText: 'Weddings/Anna' }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'drive-top-light.png'), fullPage: true });
  }));
