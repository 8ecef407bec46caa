// The control panel in a real browser: the built `orrery` runs on a temporary data folder and a
// temporary volumes root, headless Chromium loads its page, and drives plugged in (folders made
// under the volumes root) appear on it; on the copy screen a folder copy chosen in the folder
// picker, a card offload with its preview, their pictures and a retry run for real. Screenshots
// are kept as test artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, drawJpeg, skip, withPanel } from './harness.mjs';

// The settings route comes with the settings screen; until then the page does without it. A
// preview not made (yet) is a 404 of the thumbnail route, which the page shows as a blank.
const expected = (r) => r.url().endsWith('/api/settings') ||
  (r.status() === 404 && new URL(r.url()).pathname === '/api/thumb');

test('the page shows drives as they are plugged in, cards first, and copies them', { skip, timeout: 240000 }, () =>
  withPanel('orrery-panel-', { expected }, async ({ tmp, volumes, port, page, url }) => {
    assert.equal(url, `http://127.0.0.1:${port}`);
    await page.getByText('No drives connected').waitFor();

    // A backup drive and then a camera card are plugged in; the offload form, which had only the
    // backup drive to offer, turns to the card.
    mkdirSync(join(volumes, 'Backup A'));
    writeFileSync(join(volumes, 'Backup A', 'shoot.jpg'), 'jpeg');
    await page.locator('.drive', { hasText: 'Backup A' }).waitFor({ timeout: 60000 });
    mkdirSync(join(volumes, 'EOS_DIGITAL', 'DCIM'), { recursive: true });
    await page.locator('.drive', { hasText: 'EOS_DIGITAL' }).waitFor({ timeout: 60000 });
    const kinds = await page.locator('#volumes .drive').evaluateAll((els) =>
      els.map((e) => e.dataset.kind));
    assert.deepEqual(kinds, ['card', 'external']);
    await page.locator('.drive', { hasText: 'Backup A' }).getByText('Up to date')
      .waitFor({ timeout: 60000 });

    assert.equal(await page.locator('#cloud-pill-text').textContent(), 'Local only');

    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'panel.png'), fullPage: true });

    // Full Disk Access is macOS's alone: its panel shows when the status tells of a Mac (this
    // computer's disk is APFS or HFS+, or the program is an app bundle), and not on this machine.
    assert.equal(await page.locator('#access-panel').isHidden(), true);
    const machines = [['ext4', false, false], ['APFS', false, true], ['hfs', false, true], ['', true, true]];
    for (const [i, [filesystem, bundle, shown]] of machines.entries()) {
      await page.route(url + '/api/status', async (route) => {
        const response = await route.fetch();
        const st = await response.json();
        st.internal.filesystem = filesystem;
        if (bundle) st.access_path = '/Applications/CORVIDA.app';
        st.machine = `Studio machine ${i + 1}`; // a new document even where nothing else changes
        await route.fulfill({ response, json: st });
      });
      await page.locator('#machine', { hasText: `Studio machine ${i + 1}` }).waitFor();
      assert.equal(await page.locator('#access-panel').isVisible(), shown, `${filesystem} ${bundle}`);
      if (shown) {
        assert.match(await page.locator('#access-path').textContent(),
          bundle ? /^\/Applications\/CORVIDA\.app$/ : /orrery$/);
      }
      if (filesystem === 'APFS') await page.screenshot({ path: join(ARTIFACTS, 'panel-mac.png'), fullPage: true });
      await page.unroute(url + '/api/status');
    }
    await page.locator('#access-panel').waitFor({ state: 'hidden' });

    // The page's QR encoder, drawn on a canvas in the browser, reads back with a real decoder.
    const zbar = ['/usr/bin/zbarimg', '/usr/local/bin/zbarimg'].find(existsSync);
    if (zbar) {
      const text = `${url}/?studio=Anna%20%26%20Ben&card=CV`;
      const png = await page.evaluate(async (t) => {
        const QR = await import('/ui/qr.js');
        const canvas = document.createElement('canvas');
        QR.drawCanvas(canvas, QR.encode(t), { scale: 5 });
        return canvas.toDataURL('image/png').split(',')[1];
      }, text);
      writeFileSync(join(tmp, 'code.png'), Buffer.from(png, 'base64'));
      const read = execFileSync(zbar, ['--raw', '-q', join(tmp, 'code.png')],
                                { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      assert.equal(read.trim(), text);
    }

    // A real JPEG on the card, drawn by the browser, for the copies to preview.
    const jpeg = await drawJpeg(page);
    mkdirSync(join(volumes, 'EOS_DIGITAL', 'DCIM', '100CANON'), { recursive: true });
    writeFileSync(join(volumes, 'EOS_DIGITAL', 'DCIM', '100CANON', 'IMG_0001.JPG'), jpeg);

    // The copy screen: the card offload form previews where the card goes.
    await page.click('a[data-view="copy"]');
    assert.equal(await page.locator('#view-copy').isVisible(), true);
    await page.locator('#offload-card option', { hasText: 'EOS_DIGITAL' }).waitFor({ state: 'attached' });
    assert.equal(await page.locator('#offload-card option:checked').textContent(), 'EOS_DIGITAL — camera card');
    await page.fill('#offload-date', '2024-06-01');
    await page.fill('#offload-couple', 'Anna & Ben');
    await page.locator('#offload-dests .check', { hasText: 'Backup A' }).click();
    await page.locator('#offload-preview.ready').waitFor();
    assert.match(await page.locator('#offload-preview').textContent(),
      /Card 1.*Backup A\/Weddings\/2024-06 June\/Anna & Ben\/CV\/Card 1/);

    // A folder copy with its folders chosen in the picker.
    await page.click('#copy-add-source');
    await page.locator('#picker .picker-row', { hasText: 'EOS_DIGITAL' }).click();
    await page.locator('#picker .picker-row', { hasText: 'DCIM' }).waitFor();
    assert.match(await page.locator('#picker-info').textContent(), /1 folder/);
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'picker.png') });
    await page.click('#picker-choose');
    await page.click('#copy-add-dest');
    await page.click('#picker-up');
    await page.locator('#picker .picker-row', { hasText: 'Backup A' }).click();
    await page.locator('#picker-choose:enabled').waitFor();
    await page.click('#picker-choose');
    assert.deepEqual(await page.locator('#copy-sources code').allTextContents(), [join(volumes, 'EOS_DIGITAL')]);
    assert.deepEqual(await page.locator('#copy-dests code').allTextContents(), [join(volumes, 'Backup A')]);
    await page.fill('#copy-title', 'Card to Backup A');
    await page.click('#copy-start');
    await page.locator('#copy-msg', { hasText: 'Copy started.' }).waitFor();
    const copied = page.locator('#recent-jobs .job', { hasText: 'Card to Backup A' });
    await copied.locator('.chip', { hasText: 'Verified' }).waitFor({ timeout: 60000 });

    // The card offload, then its pictures.
    await page.click('#offload-start');
    await page.locator('#offload-msg', { hasText: 'Offload started.' }).waitFor();
    const offloaded = page.locator('#recent-jobs .job', { hasText: 'Anna & Ben · CV Card 1' });
    await offloaded.locator('.chip', { hasText: 'Verified' }).waitFor({ timeout: 60000 });
    await offloaded.locator('[data-action="pictures"]').click();
    const tile = offloaded.locator('.thumb', { hasText: 'IMG_0001.JPG' });
    await tile.waitFor();
    // The preview is made on request when this computer can make one; else the tile is blank.
    await page.waitForFunction(() => {
      const t = document.querySelector('#recent-jobs .thumb');
      const img = t && t.querySelector('img');
      return t && (t.classList.contains('missing') || (img.complete && img.naturalWidth > 0));
    });

    // A retry of the folder copy runs into the same folder and is listed as a copy of its own.
    await copied.locator('[data-action="retry"]').click();
    await page.locator('#recent-jobs .job', { hasText: 'Card to Backup A (retry)' })
      .locator('.chip', { hasText: 'Verified' }).waitFor({ timeout: 60000 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: join(ARTIFACTS, 'copy.png'), fullPage: true });

    // The screens still to come have their places.
    await page.click('a[data-view="catalogue"]');
    assert.equal(await page.locator('#view-catalogue').isVisible(), true);
    assert.equal(await page.locator('#view-overview').isVisible(), false);
    await page.evaluate(() => (location.hash = '#nowhere/at all'));
    await page.locator('#view-overview').waitFor();
    assert.equal(await page.locator('a.tab.active').textContent(), 'Overview');

    // What later screens build on: their addresses read back as written, and a list of 20,000
    // entries keeps only the rows in view in the page, in a box of its own or with the page.
    const shared = await page.evaluate(async () => {
      const { h, href, parseRoute, longList } = await import('/ui/shared.js');
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const route = parseRoute(href('drive', ['a/b c#1'], { folder: '/Weddings/Anna & Ben?%', empty: '' }));
      const entries = Array.from({ length: 20000 }, (_, i) => `entry ${i}`);
      const lists = {};
      for (const kind of ['box', 'page']) {
        const el = h('div', { class: kind });
        if (kind === 'box') {
          el.style.height = '200px';
          el.style.overflow = 'auto';
        }
        document.querySelector('main').append(el);
        longList(el, { rowHeight: 20, render: (text) => h('div', { text }) }).set(entries);
        el.scrollIntoView();
        await frames();
        const first = el.querySelectorAll('.long-list-row').length;
        if (kind === 'box') el.scrollTop = el.scrollHeight;
        else window.scrollTo(0, window.scrollY + el.getBoundingClientRect().top + 10000 * 20);
        await frames();
        const texts = Array.from(el.querySelectorAll('.long-list-row'), (r) => r.textContent);
        lists[kind] = { first, height: el.scrollHeight, rows: texts.length,
          last: texts.includes(kind === 'box' ? 'entry 19999' : 'entry 10000') };
        el.remove();
      }
      window.scrollTo(0, 0);
      return { route, lists };
    });
    assert.deepEqual(shared.route,
      { name: 'drive', args: ['a/b c#1'], query: { folder: '/Weddings/Anna & Ben?%', empty: '' } });
    for (const [kind, list] of Object.entries(shared.lists)) {
      assert.ok(list.first > 0 && list.first < 120, `${kind}: ${list.first} rows drawn at first`);
      assert.ok(list.rows < 120, `${kind}: ${list.rows} rows drawn after scrolling`);
      assert.ok(list.last, `${kind}: the rows in view after scrolling are drawn`);
      assert.ok(list.height >= 20000 * 20, `${kind}: the list is as high as all its rows`);
    }
  }));
