// Thumbnails live in R2, one object per studio and key: they are blobs that would soon fill a
// D1 database (see the README for the measurement). Without an R2 bucket the service answers
// 501, and the agent keeps its thumbnails and stops offering them for an hour.
import { Refusal, readCapped } from './util.js';

export const MAX_THUMB_BYTES = 1000000;
const KEY = /^[0-9a-f]{40}$/;

function bucket(ctx) {
  if (!ctx.env.THUMBS)
    throw new Refusal(501, 'This CORVIDA service has no thumbnail storage yet: turn on R2 and run cloudflare/setup again.');
  return ctx.env.THUMBS;
}

function key(ctx) {
  const k = ctx.url.searchParams.get('k') || '';
  if (!KEY.test(k)) throw new Refusal(400, 'A thumbnail key is 40 lower-case hexadecimal digits.');
  return `${ctx.auth.studio}/${k}`;
}

export async function putThumb(ctx) {
  const b = bucket(ctx);
  const k = key(ctx);
  const bytes = await readCapped(ctx.request, MAX_THUMB_BYTES);
  if (!bytes) throw new Refusal(413, `That thumbnail is over the limit of ${MAX_THUMB_BYTES} bytes.`);
  if (bytes.length < 3 || bytes[0] !== 0xff || bytes[1] !== 0xd8 || bytes[2] !== 0xff)
    throw new Refusal(400, 'A thumbnail must be a JPEG picture.');
  await b.put(k, bytes, { httpMetadata: { contentType: 'image/jpeg' } });
  return { ok: true, bytes: bytes.length };
}

export async function getThumb(ctx) {
  const b = bucket(ctx);
  const obj = await b.get(key(ctx));
  if (!obj) throw new Refusal(404, 'No such thumbnail.');
  return new Response(obj.body, {
    headers: { 'content-type': 'image/jpeg', 'cache-control': 'private, max-age=86400' },
  });
}
