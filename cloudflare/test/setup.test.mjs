// cloudflare/setup --dry-run: what can be checked without a Cloudflare account. The Worker
// bundles as a deploy would, and the migrations apply to a local D1 database.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HERE } from '../local.mjs';

const hasWrangler = existsSync(join(HERE, 'node_modules/.bin/wrangler'));
const hasSqlite = spawnSync('sqlite3', ['-version']).status === 0;
const skip = (!hasWrangler && 'wrangler is not installed (scripts/install-deps runs npm ci in cloudflare/)') ||
  (!hasSqlite && 'sqlite3 is not installed');

function findDb(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    const p = join(e.parentPath ?? e.path, e.name);
    if (e.isFile() && e.name.endsWith('.sqlite') && e.name !== 'metadata.sqlite') return p;
  }
  return null;
}

test('setup --dry-run bundles the Worker and migrates a local D1 database', { skip, timeout: 120000 }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'corvida-setup-'));
  try {
    const r = spawnSync(join(HERE, 'setup'), ['--dry-run', '--local-dir', dir], {
      encoding: 'utf8',
      env: { ...process.env, CI: 'true' },
    });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /dry run done/);
    assert.match(r.stdout, /env\.DB/);
    const db = findDb(dir);
    assert.ok(db, 'no local database was made');
    const tables = execFileSync('sqlite3', [db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"], { encoding: 'utf8' });
    for (const t of ['studios', 'users', 'tokens', 'drives', 'folders', 'events', 'deletions', 'jobs']) assert.match(tables, new RegExp(`^${t}$`, 'm'));
    const applied = execFileSync('sqlite3', [db, 'SELECT name FROM d1_migrations'], { encoding: 'utf8' });
    assert.match(applied, /^0001_studio_catalogue\.sql$/m);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('setup refuses an unknown option with a sentence', { skip: !hasWrangler && 'wrangler is not installed' }, () => {
  const r = spawnSync(join(HERE, 'setup'), ['--bogus'], { encoding: 'utf8' });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^setup: unknown option --bogus \(see --help\)\.$/m);
});
