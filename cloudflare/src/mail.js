// Password-reset mail through the studio's own mail service: an HTTPS endpoint that takes
// {"from", "to", "subject", "text"} as JSON with a bearer key (the shape of common transactional
// mail APIs). Without MAIL_URL and MAIL_FROM no mail is sent and the service says so.

export function mailConfigured(env) {
  return Boolean(env.MAIL_URL && env.MAIL_FROM);
}

export async function sendResetMail(env, to, link) {
  const headers = { 'content-type': 'application/json' };
  if (env.MAIL_TOKEN) headers.authorization = `Bearer ${env.MAIL_TOKEN}`;
  const res = await fetch(env.MAIL_URL, {
    method: 'POST',
    headers,
    body: JSON.stringify({
      from: env.MAIL_FROM,
      to,
      subject: 'Choose a new CORVIDA password',
      text:
        'Someone (we hope you) asked to choose a new password for this CORVIDA account.\n\n' +
        `Open this link within an hour to choose it:\n${link}\n\n` +
        'If it was not you, ignore this mail; your password stays as it is.\n',
    }),
  });
  if (!res.ok) throw new Error(`the mail service answered ${res.status}`);
}
