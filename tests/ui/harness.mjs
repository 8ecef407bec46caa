// What the browser tests of the control panel share: the built program started on a temporary
// data folder and volumes root, a headless Chromium, and the watch for console errors, failed
// answers and requests that leave the program's own address.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = '/usr/bin/chromium';
export const EXE = process.env.ORRERY_EXE;
export const ARTIFACTS = process.env.ORRERY_ARTIFACTS || join(here, '../../build/artifacts');

function loadPlaywright() {
  try {
    return createRequire(join(here, 'package.json'))('playwright-core');
  } catch {
    return null;
  }
}
export const playwright = loadPlaywright();
const nodeMajor = Number(process.versions.node.split('.')[0]);
export const skip =
  (!existsSync(CHROMIUM) && 'chromium is not installed') ||
  (!playwright && 'playwright-core is not installed (scripts/install-deps)') ||
  (nodeMajor < 20 && 'playwright-core needs node 20') ||
  (!(EXE && existsSync(EXE)) && 'ORRERY_EXE does not name the built program');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts a program and resolves `address` with the first match of `pattern` in what it prints.
export function startProgram(argv, env, pattern) {
  const child = spawn(argv[0], argv.slice(1), {
    env: {
      ...process.env,
      ...env,
      // The program leaves its background threads to end with the process, by design.
      TSAN_OPTIONS: `${process.env.TSAN_OPTIONS || ''}:report_thread_leaks=0`,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const address = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`${argv[0]} ended (${code}): ${stderr}`)));
  });
  const ended = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal })));
  return { child, address, ended, stderr: () => stderr };
}

// Starts the program and resolves `address` with the address it prints.
export function startOrrery(home, port) {
  const p = startProgram([EXE, '--no-menubar'], {
    ORRERY_HOME: home,
    ORRERY_CLOUD: '',
    ORRERY_CARD_MAX: '1000000000000000000', // the temporary folder's disk counts as a card
  }, /^CORVIDA running \u2014 open (http:\/\/127\.0\.0\.1:\d+)\n/);
  return { ...p, port };
}

// Makes a drive's files in a staging folder below `tmp`, then plugs it in at once.
export function plug(tmp, volumes, name, files) {
  const staging = join(tmp, 'staging', name);
  mkdirSync(staging, { recursive: true });
  for (const [rel, data] of Object.entries(files)) {
    mkdirSync(dirname(join(staging, rel)), { recursive: true });
    writeFileSync(join(staging, rel), data);
  }
  renameSync(staging, join(volumes, name));
}

// A temporary data folder and volumes root, with the settings that point the program at them.
export async function sandbox(prefix) {
  const tmp = mkdtempSync(join(tmpdir(), prefix));
  const home = join(tmp, 'home');
  const volumes = join(tmp, 'Volumes');
  mkdirSync(home, { recursive: true });
  mkdirSync(volumes);
  const port = await freePort();
  writeFileSync(join(home, 'config.json'), JSON.stringify({ volumes_root: volumes, port, cloud_url: '' }));
  return { tmp, home, volumes, port };
}

export function launch(profile, viewport = { width: 1280, height: 860 }) {
  return playwright.chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Collects what must not happen on the page: console errors, uncaught exceptions, failed answers
// (but those `expected(response)` allows) and any request to another address than `url`.
export function watchProblems(page, url, expected) {
  const problems = [];
  // Failed loads are judged by their answers, not by the console's words for them.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(m.text());
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !expected(r)) problems.push(`${r.status()} ${r.url()}`);
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('request', (r) => !r.url().startsWith(url) && problems.push(`outside request ${r.url()}`));
  return problems;
}

// A real JPEG picture, drawn by the browser.
export function drawJpeg(page) {
  return page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 480;
    canvas.height = 320;
    const g = canvas.getContext('2d');
    const grad = g.createLinearGradient(0, 0, 480, 320);
    grad.addColorStop(0, '#f3a683');
    grad.addColorStop(1, '#574b90');
    g.fillStyle = grad;
    g.fillRect(0, 0, 480, 320);
    return canvas.toDataURL('image/jpeg', 0.9).split(',')[1];
  }).then((b64) => Buffer.from(b64, 'base64'));
}

// The built program on a fresh sandbox and its page open in Chromium at `path`, once running;
// `expected(response)` names the failed requests the test expects. Runs `body` with all of it,
// then checks that no other request failed, and ends with `finish` whatever happened.
export async function withPanel(prefix, { path = '/', expected }, body) {
  const s = await sandbox(prefix);
  const orrery = startOrrery(s.home, s.port);
  let context;
  try {
    const url = await orrery.address;
    context = await launch(join(s.tmp, 'profile'));
    const page = context.pages()[0] || (await context.newPage());
    const problems = watchProblems(page, url, expected);
    await page.goto(url + path);
    await page.waitForSelector('body[data-state="running"]', { timeout: 60000 });
    await body({ ...s, orrery, context, page, url, problems });
    assert.deepEqual(problems, []);
  } finally {
    await finish(orrery, context, s.tmp);
  }
}

// Closes the browser, ends the program as Ctrl-C does and removes the sandbox; the program must
// end cleanly and without a sanitizer's report.
export async function finish(orrery, context, tmp) {
  if (context) await context.close();
  orrery.child.kill('SIGINT');
  const { code } = await orrery.ended;
  rmSync(tmp, { recursive: true, force: true });
  assert.equal(code, 0);
  assert.doesNotMatch(orrery.stderr(), /Sanitizer/);
}
