// Studios, people and tokens: sign-up, joining with a code, signing in (one token per computer,
// or a browser token for the phones' page), password resets, and finding the studio behind a
// bearer token. Passwords are kept as PBKDF2-SHA-256; tokens and reset secrets as SHA-256.
import {
  Refusal,
  base64url,
  field,
  fromHex,
  hex,
  nowIso,
  randomBytes,
  sameText,
  sha256,
} from './util.js';
import { sendResetMail, mailConfigured } from './mail.js';

// Cloudflare's WebCrypto refuses PBKDF2 above 100,000 iterations.
const MAX_ITERATIONS = 100000;
const MIN_ITERATIONS = 10000;
const BROWSER_TOKEN_DAYS = 30;
const RESET_MINUTES = 60;
const ONLINE_SECONDS = 15 * 60;

// Attempts per window; the key names what is counted.
const LIMITS = {
  loginEmail: { max: 10, seconds: 15 * 60, message: 'Too many failed sign-ins for this address. Wait 15 minutes and try again.' },
  loginIp: { max: 50, seconds: 15 * 60, message: 'Too many failed sign-ins from this network. Wait 15 minutes and try again.' },
  forgotEmail: { max: 3, seconds: 60 * 60, message: 'A reset link was asked for this address several times already. Wait an hour and try again.' },
  forgotIp: { max: 20, seconds: 60 * 60, message: 'Too many reset requests from this network. Wait an hour and try again.' },
  joinIp: { max: 20, seconds: 60 * 60, message: 'Too many wrong invite codes from this network. Wait an hour and try again.' },
  signupIp: { max: 10, seconds: 60 * 60, message: 'Too many new studios from this network. Wait an hour and try again.' },
};

export function iterations(env) {
  const n = Number(env.PBKDF2_ITERATIONS || MAX_ITERATIONS);
  if (!Number.isFinite(n)) return MAX_ITERATIONS;
  return Math.max(MIN_ITERATIONS, Math.min(MAX_ITERATIONS, Math.trunc(n)));
}

async function pbkdf2(password, saltHex, rounds) {
  const key = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, [
    'deriveBits',
  ]);
  const bits = await crypto.subtle.deriveBits(
    { name: 'PBKDF2', hash: 'SHA-256', salt: fromHex(saltHex), iterations: rounds },
    key,
    256,
  );
  return hex(bits);
}

export async function hashPassword(password, rounds) {
  const salt = hex(randomBytes(16));
  return { hash: await pbkdf2(password, salt, rounds), salt, iterations: rounds };
}

// Unknown addresses cost as much as known ones, so timing does not tell them apart.
const DUMMY_SALT = '00112233445566778899aabbccddeeff';

async function checkPassword(user, password, rounds) {
  if (!user) {
    await pbkdf2(password, DUMMY_SALT, rounds);
    return false;
  }
  return sameText(await pbkdf2(password, user.pw_salt, user.pw_iterations), user.pw_hash);
}

function cleanEmail(body) {
  const email = field(body, 'email').toLowerCase();
  if (!email) throw new Refusal(400, 'An e-mail address is needed.');
  if (email.length > 254 || !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email))
    throw new Refusal(400, `"${email.slice(0, 80)}" is not an e-mail address.`);
  return email;
}

function cleanPassword(body) {
  const pw = body && typeof body.password === 'string' ? body.password : '';
  if (pw.length < 8) throw new Refusal(400, 'Choose a password of at least 8 characters.');
  if (pw.length > 1024) throw new Refusal(400, 'That password is too long (1,024 characters at most).');
  return pw;
}

function cleanName(body, key, what, required) {
  const v = field(body, key);
  if (required && !v) throw new Refusal(400, `${what} is needed.`);
  if (v.length > 100) throw new Refusal(400, `${what} is too long (100 characters at most).`);
  return v;
}

// Invite codes: 12 letters and digits that cannot be mistaken for one another.
const CODE_ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';

export function newInviteCode() {
  let out = '';
  while (out.length < 12) {
    for (const b of randomBytes(16)) {
      if (b < 248 && out.length < 12) out += CODE_ALPHABET[b % CODE_ALPHABET.length];
    }
  }
  return out;
}

function normaliseCode(code) {
  return code.toUpperCase().replace(/[^A-Z0-9]/g, '');
}

function showCode(code) {
  return code.replace(/(.{4})(?=.)/g, '$1-');
}

function clientIp(request) {
  return request.headers.get('cf-connecting-ip') || 'local';
}

// ---- Rate limits

async function limitKeys(pairs) {
  return Promise.all(pairs.map(async ([name, subject]) => ({ name, key: await sha256(`${name}:${subject}`) })));
}

function windowStart(name, now) {
  const s = LIMITS[name].seconds;
  return Math.floor(now / 1000 / s) * s;
}

// Refuses with 429 when any of the counters is already full.
async function checkLimits(db, keys, now) {
  const rows = await db.batch(
    keys.map(({ name, key }) => ['SELECT count FROM rate_limits WHERE key = ? AND window = ?', key, windowStart(name, now)]),
  );
  keys.forEach(({ name }, i) => {
    const count = rows[i].length ? rows[i][0].count : 0;
    const limit = LIMITS[name];
    if (count >= limit.max) {
      const retry = windowStart(name, now) + limit.seconds - Math.floor(now / 1000);
      throw new Refusal(429, limit.message, { 'retry-after': String(Math.max(1, retry)) });
    }
  });
}

function countStatements(keys, now) {
  const stmts = keys.map(({ name, key }) => [
    'INSERT INTO rate_limits (key, window, count) VALUES (?, ?, 1) ' +
      'ON CONFLICT (key, window) DO UPDATE SET count = count + 1',
    key,
    windowStart(name, now),
  ]);
  // Old windows go as new ones come.
  stmts.push(['DELETE FROM rate_limits WHERE window < ?', Math.floor(now / 1000) - 86400]);
  return stmts;
}

// ---- Records shown to callers

export async function teamRecord(db, studio, role) {
  const [members, computers] = await db.batch([
    ['SELECT count(*) AS n FROM users WHERE studio_id = ?', studio.id],
    ["SELECT count(*) AS n FROM machines WHERE studio_id = ?", studio.id],
  ]);
  return {
    id: studio.id,
    name: studio.name,
    role,
    invite_code: role === 'owner' ? showCode(studio.invite_code) : null,
    members: members[0].n,
    computers: computers[0].n,
    created_at: studio.created_at,
  };
}

function userRecord(user) {
  return { email: user.email, name: user.name, role: user.role };
}

// ---- Routes

export async function signup(ctx) {
  const { db, body, now } = ctx;
  const studio = cleanName(body, 'studio', 'The studio name', true);
  const name = cleanName(body, 'name', 'Your name', false);
  const email = cleanEmail(body);
  const password = cleanPassword(body);
  const keys = await limitKeys([['signupIp', clientIp(ctx.request)]]);
  await checkLimits(db, keys, now);
  if (await db.first('SELECT id FROM users WHERE email = ?', email))
    throw new Refusal(409, 'That e-mail address already has an account. Sign in instead, or ask for a new password.');
  const pw = await hashPassword(password, iterations(ctx.env));
  const created = nowIso(now);
  const s = { id: `studio-${hex(randomBytes(8))}`, name: studio, invite_code: newInviteCode(), created_at: created };
  const userId = `user-${hex(randomBytes(8))}`;
  try {
    await db.batch([
      ['INSERT INTO studios (id, name, invite_code, created_at) VALUES (?, ?, ?, ?)', s.id, s.name, s.invite_code, created],
      [
        'INSERT INTO users (id, studio_id, email, name, role, pw_hash, pw_salt, pw_iterations, created_at) ' +
          "VALUES (?, ?, ?, ?, 'owner', ?, ?, ?, ?)",
        userId, s.id, email, name, pw.hash, pw.salt, pw.iterations, created,
      ],
      ...countStatements(keys, now),
    ]);
  } catch (e) {
    if (String(e.message).includes('UNIQUE')) throw new Refusal(409, 'That e-mail address already has an account. Sign in instead, or ask for a new password.');
    throw e;
  }
  return { ok: true, team: await teamRecord(db, s, 'owner'), user: { email, name, role: 'owner' } };
}

export async function join(ctx) {
  const { db, body, now } = ctx;
  const code = normaliseCode(field(body, 'code'));
  const name = cleanName(body, 'name', 'Your name', false);
  const email = cleanEmail(body);
  const password = cleanPassword(body);
  const keys = await limitKeys([['joinIp', clientIp(ctx.request)]]);
  await checkLimits(db, keys, now);
  const studio = code ? await db.first('SELECT * FROM studios WHERE invite_code = ?', code) : null;
  if (!studio) {
    await db.batch(countStatements(keys, now));
    throw new Refusal(400, "That invite code isn't valid. Ask the studio's owner for the current one.");
  }
  if (await db.first('SELECT id FROM users WHERE email = ?', email))
    throw new Refusal(409, 'That e-mail address already has an account. Sign in instead, or ask for a new password.');
  const pw = await hashPassword(password, iterations(ctx.env));
  await db.run(
    'INSERT INTO users (id, studio_id, email, name, role, pw_hash, pw_salt, pw_iterations, created_at) ' +
      "VALUES (?, ?, ?, ?, 'member', ?, ?, ?, ?)",
    `user-${hex(randomBytes(8))}`, studio.id, email, name, pw.hash, pw.salt, pw.iterations, nowIso(now),
  );
  return { ok: true, team: await teamRecord(db, studio, 'member'), user: { email, name, role: 'member' } };
}

// Checks the password under the rate limits; the user row on success.
async function verifySignIn(ctx) {
  const { db, body, now } = ctx;
  const email = field(body, 'email').toLowerCase();
  const password = body && typeof body.password === 'string' ? body.password : '';
  if (!email || !password) throw new Refusal(400, 'Enter your e-mail address and password.');
  const keys = await limitKeys([
    ['loginEmail', email],
    ['loginIp', clientIp(ctx.request)],
  ]);
  await checkLimits(db, keys, now);
  const user = await db.first('SELECT * FROM users WHERE email = ?', email);
  const rounds = iterations(ctx.env);
  if (!(await checkPassword(user, password, rounds))) {
    await db.batch(countStatements(keys, now));
    throw new Refusal(401, 'Wrong e-mail address or password.');
  }
  // A changed iteration setting takes effect at each person's next sign-in.
  if (user.pw_iterations !== rounds) {
    const pw = await hashPassword(password, rounds);
    await db.run('UPDATE users SET pw_hash = ?, pw_salt = ?, pw_iterations = ? WHERE id = ?', pw.hash, pw.salt, pw.iterations, user.id);
  }
  return user;
}

function newToken() {
  return `cv1_${base64url(randomBytes(32))}`;
}

async function issue(ctx, user, device) {
  const { db, now } = ctx;
  const token = newToken();
  const hash = await sha256(token);
  const created = nowIso(now);
  const stmts = [];
  if (device.kind === 'computer' && device.machine_id) {
    // One token per computer: signing in again on it ends the one it had.
    stmts.push(["DELETE FROM tokens WHERE user_id = ? AND kind = 'computer' AND machine_id = ?", user.id, device.machine_id]);
    stmts.push([
      'INSERT INTO machines (studio_id, id, name, app_version, platform, last_seen) VALUES (?, ?, ?, ?, ?, ?) ' +
        'ON CONFLICT (studio_id, id) DO UPDATE SET name = excluded.name, app_version = excluded.app_version, ' +
        'platform = excluded.platform, last_seen = excluded.last_seen',
      user.studio_id, device.machine_id, device.machine_name || null, device.app_version || null, device.platform || null, created,
    ]);
  }
  if (device.kind === 'browser') stmts.push(["DELETE FROM tokens WHERE user_id = ? AND kind = 'browser' AND expires_at < ?", user.id, created]);
  const expires = device.kind === 'browser' ? nowIso(now + BROWSER_TOKEN_DAYS * 86400000) : null;
  stmts.push([
    'INSERT INTO tokens (hash, user_id, studio_id, kind, machine_id, machine_name, platform, app_version, created_at, last_used, expires_at) ' +
      'VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
    hash, user.id, user.studio_id, device.kind, device.machine_id || null, device.machine_name || null,
    device.platform || null, device.app_version || null, created, created, expires,
  ]);
  await db.batch(stmts);
  const studio = await db.first('SELECT * FROM studios WHERE id = ?', user.studio_id);
  return { token, user: userRecord(user), team: await teamRecord(db, studio, user.role) };
}

export async function login(ctx) {
  const user = await verifySignIn(ctx);
  const b = ctx.body || {};
  const device = {
    kind: 'computer',
    machine_id: field(b, 'machine_id'),
    machine_name: field(b, 'machine_name'),
    platform: field(b, 'platform'),
    app_version: field(b, 'app_version'),
  };
  const answer = await issue(ctx, user, device);
  answer.machine = { id: device.machine_id || null, name: device.machine_name || null };
  return answer;
}

export async function browserLogin(ctx) {
  const user = await verifySignIn(ctx);
  const answer = await issue(ctx, user, { kind: 'browser', platform: 'web' });
  answer.expires_in_days = BROWSER_TOKEN_DAYS;
  return answer;
}

export async function browserLogout(ctx) {
  await ctx.db.run('DELETE FROM tokens WHERE hash = ?', ctx.auth.tokenHash);
  return { ok: true };
}

export async function forgot(ctx) {
  const { db, body, now, env } = ctx;
  const email = cleanEmail(body);
  const keys = await limitKeys([
    ['forgotEmail', email],
    ['forgotIp', clientIp(ctx.request)],
  ]);
  await checkLimits(db, keys, now);
  const stmts = countStatements(keys, now);
  const mail = mailConfigured(env);
  const user = await db.first('SELECT id, email FROM users WHERE email = ?', email);
  let secret = null;
  if (user && mail) {
    secret = base64url(randomBytes(32));
    stmts.push(['DELETE FROM password_resets WHERE user_id = ? OR expires_at < ?', user.id, nowIso(now)]);
    stmts.push([
      'INSERT INTO password_resets (hash, user_id, expires_at) VALUES (?, ?, ?)',
      await sha256(secret), user.id, nowIso(now + RESET_MINUTES * 60000),
    ]);
  }
  await db.batch(stmts);
  if (secret) {
    const origin = (env.PUBLIC_URL || new URL(ctx.request.url).origin).replace(/\/+$/, '');
    // Sent after the answer, so the answer takes the same time whether or not the address exists.
    ctx.waitUntil(
      sendResetMail(env, user.email, `${origin}/#reset=${secret}`).catch((e) => console.log(`reset mail failed: ${e.message}`)),
    );
  }
  if (!mail) {
    console.log('password reset asked, but no mail service is set up (MAIL_URL)');
    return {
      ok: true,
      mail: false,
      message: "This studio's CORVIDA service can't send e-mail yet. Ask the studio's owner to set up mail (see cloudflare/README.md).",
    };
  }
  return {
    ok: true,
    mail: true,
    message: `If ${email} has an account, a link to choose a new password is on its way. It works for ${RESET_MINUTES} minutes.`,
  };
}

export async function resetPassword(ctx) {
  const { db, body, now } = ctx;
  const secret = field(body, 'token');
  const password = cleanPassword(body);
  const row = secret ? await db.first('SELECT * FROM password_resets WHERE hash = ?', await sha256(secret)) : null;
  if (!row || row.expires_at < nowIso(now))
    throw new Refusal(400, 'This reset link has expired or was already used. Ask for a new one.');
  const pw = await hashPassword(password, iterations(ctx.env));
  // Every computer and browser signed in as this person has to sign in again.
  await db.batch([
    ['UPDATE users SET pw_hash = ?, pw_salt = ?, pw_iterations = ? WHERE id = ?', pw.hash, pw.salt, pw.iterations, row.user_id],
    ['DELETE FROM password_resets WHERE user_id = ?', row.user_id],
    ['DELETE FROM tokens WHERE user_id = ?', row.user_id],
  ]);
  return { ok: true, message: 'Your password is changed. Sign in again on each computer and phone.' };
}

// The studio, person and computer behind the request's bearer token; 401 without one.
export async function authenticate(ctx) {
  const h = ctx.request.headers.get('authorization') || '';
  const m = /^Bearer\s+(\S+)$/i.exec(h);
  if (!m) throw new Refusal(401, 'Sign in first: this request carries no access token.');
  const tokenHash = await sha256(m[1]);
  const row = await ctx.db.first(
    'SELECT t.user_id, t.studio_id, t.kind, t.machine_id, t.last_used, t.expires_at, ' +
      'u.email, u.name, u.role FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.hash = ?',
    tokenHash,
  );
  const now = nowIso(ctx.now);
  if (!row || (row.expires_at && row.expires_at < now))
    throw new Refusal(401, 'Sign in again: this access token is not valid any more.');
  if (!row.last_used || row.last_used < nowIso(ctx.now - 3600000)) {
    ctx.waitUntil(ctx.db.run('UPDATE tokens SET last_used = ? WHERE hash = ?', now, tokenHash).catch(() => {}));
  }
  return { ...row, tokenHash, studio: row.studio_id };
}

export async function ping(ctx) {
  const { db, auth } = ctx;
  const studio = await db.first('SELECT * FROM studios WHERE id = ?', auth.studio);
  return {
    ok: true,
    team: await teamRecord(db, studio, auth.role),
    user: { email: auth.email, name: auth.name, role: auth.role },
    now: nowIso(ctx.now),
  };
}

export async function rotateInvite(ctx) {
  const { db, auth } = ctx;
  if (auth.role !== 'owner') throw new Refusal(403, "Only the studio's owner can change the invite code.");
  const code = newInviteCode();
  await db.run('UPDATE studios SET invite_code = ? WHERE id = ?', code, auth.studio);
  return { ok: true, invite_code: showCode(code) };
}

export { ONLINE_SECONDS };
