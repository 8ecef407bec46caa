// Accounts: sign-up, joining with a code, a token per computer, password resets by mail, the
// rate limits on sign-in and reset, and what is kept of passwords and tokens.
import { describe, test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { call, newStudio, skip, useWorker, waitFor } from './helpers.mjs';

// A mail service of the kind the studio configures: it records what it is asked to send.
const mails = [];
const mailServer = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    mails.push({ auth: req.headers.authorization, body: JSON.parse(body) });
    res.writeHead(200, { 'content-type': 'application/json' }).end('{"id":"m1"}');
  });
});
await new Promise((r) => mailServer.listen(0, '127.0.0.1', r));
const mailVars = {
  MAIL_URL: `http://127.0.0.1:${mailServer.address().port}/emails`,
  MAIL_FROM: 'CORVIDA <studio@example.test>',
  MAIL_TOKEN: 'mail-key-1',
  PUBLIC_URL: 'https://corvida.example.test',
};
after(() => mailServer.close());

const server = useWorker({ vars: mailVars });
const device = { machine_id: 'mac-a', machine_name: 'Edit Mac', platform: 'Darwin', app_version: '3.3.0' };
const sha256 = (t) => createHash('sha256').update(t).digest('hex');

describe('sign-up, join and sign-in', { skip }, () => {
  test('sign-up makes a studio and its owner; the login answer carries token, user and team', async () => {
    const email = 'ann@north.test';
    const up = await call(server.url, 'POST', '/api/signup', {
      body: { studio: 'North Light', name: 'Ann', email: 'Ann@North.test ', password: 'correct horse' },
    });
    assert.equal(up.status, 200);
    const login = await call(server.url, 'POST', '/api/agent/login', { body: { email, password: 'correct horse', ...device } });
    assert.equal(login.status, 200);
    assert.match(login.body.token, /^cv1_[A-Za-z0-9_-]{43}$/);
    assert.deepEqual(login.body.user, { email, name: 'Ann', role: 'owner' });
    assert.equal(login.body.team.name, 'North Light');
    assert.match(login.body.team.id, /^studio-[0-9a-f]{16}$/);
    assert.match(login.body.team.invite_code, /^[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}$/);
    assert.equal(login.body.team.computers, 1);

    const ping = await call(server.url, 'GET', '/api/agent/ping', { token: login.body.token });
    assert.equal(ping.status, 200);
    assert.equal(ping.body.team.id, login.body.team.id);

    // A colleague joins with the code (typed in lower case, without dashes) and signs in.
    const code = login.body.team.invite_code.replace(/-/g, '').toLowerCase();
    const j = await call(server.url, 'POST', '/api/join', { body: { code, name: 'Ben', email: 'ben@north.test', password: 'another pass' } });
    assert.equal(j.status, 200);
    const ben = await call(server.url, 'POST', '/api/agent/login', {
      body: { email: 'ben@north.test', password: 'another pass', ...device, machine_id: 'mac-b' },
    });
    assert.equal(ben.status, 200);
    assert.equal(ben.body.team.id, login.body.team.id);
    assert.equal(ben.body.user.role, 'member');
    assert.equal(ben.body.team.invite_code, null, 'only the owner sees the invite code');
    assert.equal(ben.body.team.members, 2);
  });

  const refusals = [
    ['sign-up without a studio', '/api/signup', { name: 'x', email: 'a@b.test', password: 'long enough' }, 400, /studio name/],
    ['sign-up with a short password', '/api/signup', { studio: 'S', email: 'a@b.test', password: 'short' }, 400, /8 characters/],
    ['sign-up with no e-mail', '/api/signup', { studio: 'S', password: 'long enough' }, 400, /e-mail address is needed/],
    ['sign-up with a bad e-mail', '/api/signup', { studio: 'S', email: 'not-mail', password: 'long enough' }, 400, /is not an e-mail/],
    ['sign-up of a taken address', '/api/signup', { studio: 'S', email: 'ann@north.test', password: 'long enough' }, 409, /already has an account/],
    ['join with an unknown code', '/api/join', { code: 'NOPE-NOPE-NOPE', email: 'c@d.test', password: 'long enough' }, 400, /invite code isn't valid/],
    ['sign-in with a wrong password', '/api/agent/login', { email: 'ann@north.test', password: 'wrong one', ...device }, 401, /^Wrong e-mail address or password\.$/],
    ['sign-in of an unknown address', '/api/agent/login', { email: 'nobody@north.test', password: 'wrong one', ...device }, 401, /^Wrong e-mail address or password\.$/],
    ['sign-in without a password', '/api/agent/login', { email: 'ann@north.test', ...device }, 400, /password/],
  ];
  for (const [what, path, body, status, message] of refusals) {
    test(`refused: ${what}`, async () => {
      const r = await call(server.url, 'POST', path, { body });
      assert.equal(r.status, status);
      assert.match(r.body.error, message);
    });
  }

  test('a body that is not JSON, and routes that do not exist, answer with an error object', async () => {
    const bad = await call(server.url, 'POST', '/api/signup', { raw: '{nope', headers: { 'content-type': 'application/json' } });
    assert.equal(bad.status, 400);
    assert.match(bad.body.error, /not valid JSON/);
    const missing = await call(server.url, 'GET', '/api/agent/nothing', { token: 'x' });
    assert.equal(missing.status, 404);
    const method = await call(server.url, 'GET', '/api/agent/push');
    assert.equal(method.status, 405);
  });

  test('one token per computer: signing in again on a computer ends its old token, not the others', async () => {
    const s = await newStudio(server.url, 'Tokens');
    const again = (machine_id) =>
      call(server.url, 'POST', '/api/agent/login', { body: { email: s.email, password: s.password, ...device, machine_id } });
    const other = await again('mac-other');
    const renewed = await again(s.machine.id);
    const status = async (t) => (await call(server.url, 'GET', '/api/agent/ping', { token: t })).status;
    assert.equal(await status(s.token), 401);
    assert.equal(await status(renewed.body.token), 200);
    assert.equal(await status(other.body.token), 200);
    const none = await call(server.url, 'GET', '/api/agent/ping');
    assert.equal(none.status, 401);
    assert.match(none.body.error, /no access token/);
    assert.equal(await status('cv1_not-a-token'), 401);
  });

  test('passwords and tokens are kept only as digests', async () => {
    const s = await newStudio(server.url, 'Digests');
    const user = await server.d1.prepare('SELECT * FROM users WHERE email = ?').bind(s.email).first();
    assert.ok(!JSON.stringify(user).includes(s.password));
    assert.equal(user.pw_iterations, 100000);
    assert.match(user.pw_hash, /^[0-9a-f]{64}$/);
    const tokens = (await server.d1.prepare('SELECT * FROM tokens').all()).results;
    assert.ok(!JSON.stringify(tokens).includes(s.token));
    assert.ok(tokens.some((t) => t.hash === sha256(s.token)));
  });

  test('the owner can change the invite code; the old one stops working', async () => {
    const s = await newStudio(server.url, 'Rotate');
    const r = await call(server.url, 'POST', '/api/studio/invite', { token: s.token });
    assert.equal(r.status, 200);
    assert.notEqual(r.body.invite_code, s.team.invite_code);
    const old = await call(server.url, 'POST', '/api/join', { body: { code: s.team.invite_code, email: 'x1@rotate.test', password: 'long enough' } });
    assert.equal(old.status, 400);
    const fresh = await call(server.url, 'POST', '/api/join', { body: { code: r.body.invite_code, email: 'x2@rotate.test', password: 'long enough' } });
    assert.equal(fresh.status, 200);
    const member = await call(server.url, 'POST', '/api/web/login', { body: { email: 'x2@rotate.test', password: 'long enough' } });
    const refused = await call(server.url, 'POST', '/api/studio/invite', { token: member.body.token });
    assert.equal(refused.status, 403);
  });

  test('a browser token for the phones\' page lasts until signed out', async () => {
    const s = await newStudio(server.url, 'Phone');
    const r = await call(server.url, 'POST', '/api/web/login', { body: { email: s.email, password: s.password } });
    assert.equal(r.status, 200);
    assert.equal((await call(server.url, 'GET', '/api/agent/live', { token: r.body.token })).status, 200);
    assert.equal((await call(server.url, 'POST', '/api/web/logout', { token: r.body.token })).status, 200);
    assert.equal((await call(server.url, 'GET', '/api/agent/live', { token: r.body.token })).status, 401);
    assert.equal((await call(server.url, 'GET', '/api/agent/ping', { token: s.token })).status, 200, 'the computer stays signed in');
  });
});

describe('rate limits', { skip }, () => {
  test('ten failed sign-ins close an address for the window; others are not affected', async () => {
    const s = await newStudio(server.url, 'Limits');
    const other = await newStudio(server.url, 'Others');
    const login = (email, password) => call(server.url, 'POST', '/api/agent/login', { body: { email, password, ...device } });
    for (let i = 0; i < 10; i++) assert.equal((await login(s.email, 'wrong password')).status, 401);
    const closed = await login(s.email, s.password);
    assert.equal(closed.status, 429);
    assert.match(closed.body.error, /Wait 15 minutes/);
    assert.ok(Number(closed.headers.get('retry-after')) > 0);
    assert.equal((await login(other.email, other.password)).status, 200);
    // The window passes (its rows moved an hour back): the right password works again.
    await server.d1.prepare('UPDATE rate_limits SET window = window - 3600').run();
    assert.equal((await login(s.email, s.password)).status, 200);
  });

  test('reset requests are limited per address, known or not, with the same answers', async () => {
    const s = await newStudio(server.url, 'Forgot');
    for (const email of [s.email, 'nobody-here@forgot.test']) {
      const answers = [];
      for (let i = 0; i < 4; i++) answers.push(await call(server.url, 'POST', '/api/password/forgot', { body: { email } }));
      assert.deepEqual(answers.map((a) => a.status), [200, 200, 200, 429]);
      assert.match(answers[3].body.error, /Wait an hour/);
    }
  });
});

describe('password reset', { skip }, () => {
  test('the answer never tells whether an address has an account', async () => {
    const s = await newStudio(server.url, 'Secret');
    const known = await call(server.url, 'POST', '/api/password/forgot', { body: { email: s.email } });
    const unknown = await call(server.url, 'POST', '/api/password/forgot', { body: { email: 'ghost@secret.test' } });
    assert.equal(known.status, unknown.status);
    assert.deepEqual(Object.keys(known.body), Object.keys(unknown.body));
    assert.equal(known.body.message.replace(s.email, 'X'), unknown.body.message.replace('ghost@secret.test', 'X'));
  });

  test('the mailed link sets a new password once and signs every computer out', async () => {
    const s = await newStudio(server.url, 'Reset');
    mails.length = 0;
    const r = await call(server.url, 'POST', '/api/password/forgot', { body: { email: s.email } });
    assert.equal(r.status, 200);
    const mail = await waitFor(() => mails.find((m) => m.body.to === s.email));
    assert.equal(mail.auth, 'Bearer mail-key-1');
    assert.equal(mail.body.from, 'CORVIDA <studio@example.test>');
    const link = /https:\/\/corvida\.example\.test\/#reset=([A-Za-z0-9_-]+)/.exec(mail.body.text);
    assert.ok(link, mail.body.text);
    assert.ok(!JSON.stringify((await server.d1.prepare('SELECT * FROM password_resets').all()).results).includes(link[1]));

    const short = await call(server.url, 'POST', '/api/password/reset', { body: { token: link[1], password: 'short' } });
    assert.equal(short.status, 400);
    const done = await call(server.url, 'POST', '/api/password/reset', { body: { token: link[1], password: 'a brand new one' } });
    assert.equal(done.status, 200);
    const twice = await call(server.url, 'POST', '/api/password/reset', { body: { token: link[1], password: 'yet another one' } });
    assert.equal(twice.status, 400);
    assert.match(twice.body.error, /expired or was already used/);

    assert.equal((await call(server.url, 'GET', '/api/agent/ping', { token: s.token })).status, 401);
    const old = await call(server.url, 'POST', '/api/agent/login', { body: { email: s.email, password: s.password, ...device } });
    assert.equal(old.status, 401);
    const fresh = await call(server.url, 'POST', '/api/agent/login', { body: { email: s.email, password: 'a brand new one', ...device } });
    assert.equal(fresh.status, 200);
  });

  test('an unknown address gets no mail', async () => {
    mails.length = 0;
    await call(server.url, 'POST', '/api/password/forgot', { body: { email: 'ghost2@secret.test' } });
    const s = await newStudio(server.url, 'Marker');
    await call(server.url, 'POST', '/api/password/forgot', { body: { email: s.email } });
    await waitFor(() => mails.length >= 1);
    assert.deepEqual(mails.map((m) => m.body.to), [s.email]);
  });
});

describe('without a mail service', { skip }, () => {
  const plain = useWorker();
  test('the reset answer says mail is not set up, the same for every address', async () => {
    const s = await newStudio(plain.url, 'NoMail');
    const known = await call(plain.url, 'POST', '/api/password/forgot', { body: { email: s.email } });
    const unknown = await call(plain.url, 'POST', '/api/password/forgot', { body: { email: 'ghost@nomail.test' } });
    assert.equal(known.status, 200);
    assert.deepEqual(known.body, unknown.body);
    assert.equal(known.body.mail, false);
    assert.match(known.body.message, /can't send e-mail yet/);
  });
});
