// The studio's CORVIDA service: the agents' upload and read routes, the account routes, and the
// small page the studio's phones open. Plain ES modules; wrangler bundles them as they are.
import * as auth from './auth.js';
import { push } from './push.js';
import * as reads from './reads.js';
import { getThumb, putThumb } from './thumbs.js';
import { Db, Refusal, errorAnswer, json, readJson } from './util.js';
import pageHtml from './page/index.html';
import pageScript from './page/app.js';
import pageStyle from './page/style.css';

// The phones' page: nothing inline, nothing from elsewhere.
const CSP = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data: blob:",
  "connect-src 'self'",
  "manifest-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

const SECURITY = {
  'content-security-policy': CSP,
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'x-frame-options': 'DENY',
  'cross-origin-opener-policy': 'same-origin',
  'cross-origin-resource-policy': 'same-origin',
};

const PAGE = {
  '/': [pageHtml, 'text/html; charset=utf-8'],
  '/index.html': [pageHtml, 'text/html; charset=utf-8'],
  '/app.js': [pageScript, 'text/javascript; charset=utf-8'],
  '/style.css': [pageStyle, 'text/css; charset=utf-8'],
};

// method path -> [handler, needs a token, reads a JSON body]
const ROUTES = {
  'POST /api/signup': [auth.signup, false, true],
  'POST /api/join': [auth.join, false, true],
  'POST /api/agent/login': [auth.login, false, true],
  'POST /api/password/forgot': [auth.forgot, false, true],
  'POST /api/password/reset': [auth.resetPassword, false, true],
  'POST /api/web/login': [auth.browserLogin, false, true],
  'POST /api/web/logout': [auth.browserLogout, true, false],
  'POST /api/studio/invite': [auth.rotateInvite, true, false],
  'GET /api/agent/ping': [auth.ping, true, false],
  'POST /api/agent/push': [push, true, false],
  'POST /api/agent/thumb': [putThumb, true, false],
  'GET /api/agent/thumb': [getThumb, true, false],
  'GET /api/agent/labels': [reads.labels, true, false],
  'GET /api/agent/seed': [reads.seed, true, false],
  'POST /api/agent/dedupe': [reads.dedupe, true, true],
  'GET /api/agent/live': [reads.live, true, false],
  'GET /api/agent/search': [reads.search, true, false],
  'GET /api/agent/folder': [reads.folder, true, false],
  'GET /api/agent/deletions': [reads.deletions, true, false],
};

function withSecurity(res) {
  const out = new Response(res.body, res);
  for (const [k, v] of Object.entries(SECURITY)) out.headers.set(k, v);
  return out;
}

async function route(request, env, execution) {
  const url = new URL(request.url);
  const method = request.method === 'HEAD' ? 'GET' : request.method;
  if (!url.pathname.startsWith('/api/')) {
    // Browsers ask for an icon on their own; there is none.
    if (url.pathname === '/favicon.ico') return new Response(null, { status: 204 });
    const page = method === 'GET' && PAGE[url.pathname];
    if (!page) return errorAnswer(404, 'Not found.');
    return new Response(page[0], { headers: { 'content-type': page[1], 'cache-control': 'no-cache' } });
  }
  const entry = ROUTES[`${method} ${url.pathname}`];
  if (!entry) {
    const other = Object.keys(ROUTES).some((k) => k.endsWith(` ${url.pathname}`));
    return other ? errorAnswer(405, `${request.method} is not allowed here.`) : errorAnswer(404, 'Not found.');
  }
  const [handler, needsToken, readsBody] = entry;
  const db = new Db(env.DB);
  const ctx = {
    request, env, url, db, now: Date.now(),
    waitUntil: (p) => (execution ? execution.waitUntil(p) : p),
  };
  const stats = () => ({
    'x-corvida-rows-read': String(db.rowsRead),
    'x-corvida-rows-written': String(db.rowsWritten),
  });
  try {
    if (needsToken) ctx.auth = await auth.authenticate(ctx);
    if (readsBody) ctx.body = await readJson(request);
    const answer = await handler(ctx);
    const res = answer instanceof Response ? answer : json(answer);
    for (const [k, v] of Object.entries(stats())) res.headers.set(k, v);
    return res;
  } catch (e) {
    if (e instanceof Refusal) return errorAnswer(e.status, e.message, { ...e.headers, ...stats() });
    console.log(`${request.method} ${url.pathname} failed: ${e && e.stack ? e.stack : e}`);
    return errorAnswer(500, 'The CORVIDA service failed on this request. Try again in a moment.');
  }
}

export default {
  async fetch(request, env, execution) {
    return withSecurity(await route(request, env, execution));
  },
};
