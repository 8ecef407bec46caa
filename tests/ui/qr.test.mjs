// The page's QR encoder checked against a real decoder: each code is written as a PGM picture
// and read back with zbarimg.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
// The page's modules are .js files beside no package.json, which older node reads as CommonJS;
// the encoder imports nothing, so it is loaded from its text as a module.
const source = readFileSync(join(here, '../../orrery/ui/qr.js'));
const QR = await import('data:text/javascript;base64,' + source.toString('base64'));
const zbar = ['/usr/bin/zbarimg', '/usr/local/bin/zbarimg'].find(existsSync);

// A grey-map picture, `scale` pixels per module, with the standard four-module quiet zone.
function pgm(qr, scale = 4, border = 4) {
  const dim = (qr.size + border * 2) * scale;
  const pixels = Buffer.alloc(dim * dim, 255);
  for (let y = 0; y < qr.size; y++)
    for (let x = 0; x < qr.size; x++)
      if (qr.modules[y][x])
        for (let dy = 0; dy < scale; dy++)
          pixels.fill(0, ((y + border) * scale + dy) * dim + (x + border) * scale,
                      ((y + border) * scale + dy) * dim + (x + border + 1) * scale);
  return Buffer.concat([Buffer.from(`P5\n${dim} ${dim}\n255\n`), pixels]);
}

function address(length) {
  const base = 'http://192.168.1.20:8770/?join=';
  let s = base;
  for (let i = 0; s.length < length; i++) s += 'abcdefghijklmnopqrstuvwxyz0123456789-_.~'[(i * 7) % 40];
  return s.slice(0, length);
}

test('the smallest version of level M holds the text', () => {
  // Byte capacities of level M: version 1 holds 14 bytes, version 10 holds 213.
  const cases = [[1, 1], [14, 1], [15, 2], [84, 5], [85, 6], [180, 9], [181, 10], [200, 10]];
  for (const [length, version] of cases) {
    const qr = QR.encode('x'.repeat(length));
    assert.equal(qr.version, version, `length ${length}`);
    assert.equal(qr.size, version * 4 + 17);
  }
  assert.throws(() => QR.encode('x'.repeat(3000)), RangeError);
});

test('zbarimg reads back addresses of every length up to 200 characters',
     { skip: !zbar && 'zbarimg is not installed' }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'orrery-qr-'));
  try {
    const texts = [1, 7, 14, 15, 26, 42, 62, 63, 84, 106, 122, 152, 153, 180, 199, 200].map(address);
    texts.push('https://studio.example/join?code=ÅNGSTRÖM&name=Zoë');  // non-ASCII, as UTF-8
    const masks = new Set();
    texts.forEach((text, i) => {
      const qr = QR.encode(text);
      masks.add(qr.mask);
      const file = join(dir, `code${i}.pgm`);
      writeFileSync(file, pgm(qr));
      const out = execFileSync(zbar, ['--raw', '-q', '-Sdisable', '-Sqrcode.enable', file],
                               { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      assert.equal(out.replace(/\n$/, ''), text, `version ${qr.version}, mask ${qr.mask}`);
    });
    assert.ok(masks.size > 1, 'the mask is chosen, not fixed');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the SVG form draws every dark module once', () => {
  const qr = QR.encode('CORVIDA');
  const svg = QR.toSVG(qr, { title: 'a<b' });
  const dark = qr.modules.flat().filter(Boolean).length;
  assert.equal((svg.match(/h1v1h-1z/g) || []).length, dark);
  assert.match(svg, /viewBox="0 0 29 29"/);  // version 1: 21 modules and two borders of 4
  assert.match(svg, /<title>a&#60;b<\/title>/);
});
