// Runs the Worker on this machine under Miniflare (workerd from npm) with a local D1 database
// and R2 bucket kept in a folder: what the tests, the benchmark and dev-server.mjs use.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const HERE = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(HERE, 'package.json'));

// null when `npm ci` has not been run in cloudflare/.
export function loadMiniflare() {
  try {
    return require('miniflare');
  } catch {
    return null;
  }
}

// Statements of a migration file: comments dropped, split at semicolons outside quotes.
export function splitSql(text) {
  const out = [];
  let cur = '';
  let quote = null;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      cur += c;
      if (c === quote) quote = null;
    } else if (c === "'" || c === '"') {
      quote = c;
      cur += c;
    } else if (c === '-' && text[i + 1] === '-') {
      while (i < text.length && text[i] !== '\n') i++;
      cur += '\n';
    } else if (c === ';') {
      if (cur.trim()) out.push(cur.trim());
      cur = '';
    } else {
      cur += c;
    }
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

// Applies the migrations not yet applied, recorded as wrangler records them (d1_migrations).
export async function migrate(d1, dir = join(HERE, 'migrations')) {
  await d1
    .prepare(
      'CREATE TABLE IF NOT EXISTS d1_migrations (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, ' +
        'applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL)',
    )
    .run();
  const done = new Set((await d1.prepare('SELECT name FROM d1_migrations').all()).results.map((r) => r.name));
  const applied = [];
  for (const name of readdirSync(dir).filter((f) => /^\d{4}_.*\.sql$/.test(f)).sort()) {
    if (done.has(name)) continue;
    const stmts = splitSql(readFileSync(join(dir, name), 'utf8')).map((s) => d1.prepare(s));
    stmts.push(d1.prepare('INSERT INTO d1_migrations (name) VALUES (?)').bind(name));
    await d1.batch(stmts);
    applied.push(name);
  }
  return applied;
}

export const MODULE_RULES = [
  { type: 'Text', include: ['**/*.html', '**/*.css', '**/page/*.js'] },
  { type: 'ESModule', include: ['**/*.js'] },
];

// Starts the Worker on host:port (0: any free port) with its data in `dataDir` (a fresh
// temporary folder when not given, removed by close()). `vars` become the Worker's text
// bindings; `thumbs: false` leaves out the R2 bucket.
export async function startLocal({ port = 0, host = '127.0.0.1', dataDir, vars = {}, thumbs = true } = {}) {
  const mfMod = loadMiniflare();
  if (!mfMod) throw new Error('miniflare is not installed: run npm ci in cloudflare/ (scripts/install-deps does)');
  const own = !dataDir;
  const dir = dataDir || mkdtempSync(join(tmpdir(), 'corvida-cloud-'));
  const mf = new mfMod.Miniflare({
    host,
    port,
    modules: true,
    scriptPath: join(HERE, 'src/worker.js'),
    modulesRoot: HERE,
    modulesRules: MODULE_RULES,
    compatibilityDate: '2025-06-01',
    d1Databases: { DB: 'corvida-local' },
    d1Persist: join(dir, 'd1'),
    ...(thumbs ? { r2Buckets: ['THUMBS'], r2Persist: join(dir, 'r2') } : {}),
    bindings: { PBKDF2_ITERATIONS: '100000', ...vars },
  });
  const url = await mf.ready;
  const d1 = await mf.getD1Database('DB');
  await migrate(d1);
  return {
    url: url.href.replace(/\/$/, ''),
    mf,
    d1,
    dataDir: dir,
    async close() {
      await mf.dispose();
      if (own) rmSync(dir, { recursive: true, force: true });
    },
  };
}
