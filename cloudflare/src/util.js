// Small helpers shared by every route: answers, errors, time, random ids, digests, and a D1
// wrapper that counts the rows each request reads and writes.

// An error with a finished sentence for the caller and the status to answer with.
export class Refusal extends Error {
  constructor(status, message, headers = {}) {
    super(message);
    this.status = status;
    this.headers = headers;
  }
}

export function json(value, status = 200, headers = {}) {
  return new Response(JSON.stringify(value), {
    status,
    headers: { 'content-type': 'application/json; charset=utf-8', ...headers },
  });
}

export function errorAnswer(status, message, headers = {}) {
  return json({ error: message }, status, headers);
}

// The agent's own timestamp form: UTC, whole seconds, "+00:00".
export function nowIso(ms = Date.now()) {
  return new Date(ms).toISOString().slice(0, 19) + '+00:00';
}

const enc = new TextEncoder();

export function hex(bytes) {
  let out = '';
  for (const b of new Uint8Array(bytes)) out += b.toString(16).padStart(2, '0');
  return out;
}

export function fromHex(text) {
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.slice(i * 2, i * 2 + 2), 16);
  return out;
}

export function randomBytes(n) {
  return crypto.getRandomValues(new Uint8Array(n));
}

export function base64url(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function fromBase64url(text) {
  const s = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export async function sha256(text) {
  return hex(await crypto.subtle.digest('SHA-256', enc.encode(text)));
}

export async function sha1(text) {
  return hex(await crypto.subtle.digest('SHA-1', enc.encode(text)));
}

// Comparison whose time does not depend on where two equal-length texts differ.
export function sameText(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

// A text field of a request body, trimmed; '' when absent or not text.
export function field(body, name) {
  const v = body && typeof body === 'object' ? body[name] : undefined;
  return typeof v === 'string' ? v.trim() : '';
}

// The body's bytes, or null when they run past `limit`. Reads to the end either way, keeping
// nothing past the limit: answering before the sender has finished sending makes the server
// close the connection under it, and the sender sees a reset instead of the refusal.
export async function readCapped(request, limit) {
  if (!request.body) return new Uint8Array(0);
  const reader = request.body.getReader();
  const chunks = [];
  let n = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    n += value.length;
    if (n <= limit) chunks.push(value);
    else chunks.length = 0;
  }
  if (n > limit) return null;
  const out = new Uint8Array(n);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

export async function readJson(request, limit = 64 * 1024) {
  const bytes = await readCapped(request, limit);
  if (!bytes) throw new Refusal(413, 'The request is too large.');
  const text = new TextDecoder().decode(bytes);
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new Refusal(400, 'The request body is not valid JSON.');
  }
}

// D1 with a tally of rows read and written, reported on every answer (x-corvida-rows-*), so
// the free plan's daily row budgets can be watched from outside.
export class Db {
  constructor(d1) {
    this.d1 = d1;
    this.rowsRead = 0;
    this.rowsWritten = 0;
  }

  stmt(sql, ...params) {
    return this.d1.prepare(sql).bind(...params);
  }

  count(result) {
    const m = result && result.meta;
    if (m) {
      this.rowsRead += m.rows_read || 0;
      this.rowsWritten += m.rows_written || 0;
    }
    return result;
  }

  async all(sql, ...params) {
    return this.count(await this.stmt(sql, ...params).all()).results;
  }

  async first(sql, ...params) {
    const rows = await this.all(sql, ...params);
    return rows.length ? rows[0] : null;
  }

  async run(sql, ...params) {
    return this.count(await this.stmt(sql, ...params).run());
  }

  // Statements as [sql, ...params]; one round trip, one transaction.
  async batch(statements) {
    if (!statements.length) return [];
    const results = await this.d1.batch(statements.map(([sql, ...p]) => this.stmt(sql, ...p)));
    for (const r of results) this.count(r);
    return results.map((r) => r.results || []);
  }
}

// Whole number or null: what a count, size or time field may hold.
export function intOrNull(v) {
  if (typeof v === 'string' && v.trim() !== '') v = Number(v);
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v !== 'number' || !Number.isFinite(v)) return null;
  return Math.trunc(v);
}

export function textOrNull(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return null;
}

// Opaque paging cursors: a JSON array, base64url.
export function encodeCursor(parts) {
  return base64url(enc.encode(JSON.stringify(parts)));
}

export function decodeCursor(text, length) {
  if (!text) return null;
  try {
    const v = JSON.parse(new TextDecoder().decode(fromBase64url(text)));
    if (Array.isArray(v) && v.length === length) return v;
  } catch {
    // falls through to the refusal
  }
  throw new Refusal(400, 'The paging cursor is not one this service gave out.');
}

export function limitParam(url, fallback, max) {
  const raw = url.searchParams.get('limit');
  if (raw === null || raw === '') return fallback;
  const n = Number(raw);
  if (!Number.isInteger(n) || n < 1) throw new Refusal(400, 'limit must be a whole number of at least 1.');
  return Math.min(n, max);
}
