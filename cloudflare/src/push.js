// One upload from a computer: every record of the envelope is checked, then the whole envelope
// is written in one D1 batch (one transaction). Each kind of record goes in as one statement
// that reads its records from a JSON parameter (json_each), so an envelope costs a dozen
// statements and a handful of bound values however many records it holds, well inside the free
// plan's 50 queries and 100 bound values per statement. Every write is keyed by its record, so
// an envelope sent twice (its answer lost on the way) leaves the same rows as one.
import { Refusal, intOrNull, nowIso, readCapped, sha256, textOrNull } from './util.js';

// Well above what the agent sends (300,000 bytes, or one folder row that alone exceeds it);
// the words "limit" and "too much" make the agent send smaller batches.
export const MAX_PUSH_BYTES = 1500000;
export const MAX_RECORDS = 5000;
// One JSON parameter stays well under D1's 2 MB for a single value.
const PARAM_BYTES = 500000;
const KEEP_EVENTS = 20000;
// D1 takes at most 100 bound values a statement: 2 shared and 7 for each row.
const FOLDERS_PER_STATEMENT = 14;
const NOW_SQL = "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now')";

const KINDS = ['drives_del', 'drives', 'drive_info', 'jobs', 'events', 'deletions', 'folders_del', 'folders'];
// Kinds older agents may still send one at a time; accepted and dropped, so they never block
// the sender's queue.
const RETIRED = ['files', 'files_del'];

const x = (key) => `json_extract(value, '$.${key}')`;

function isText(v) {
  return typeof v === 'string' && v.length > 0;
}

function folderPath(v) {
  if (v === null || v === undefined) return '';
  return typeof v === 'string' ? v : null;
}

// Each normaliser returns the record as stored, or a text saying why it is skipped.
const normalise = {
  drives_del(r) {
    if (!isText(r.id)) return 'no drive id';
    return { id: r.id, forget: r.forget === true ? 1 : 0 };
  },
  drives(r, machine) {
    if (!isText(r.id)) return 'no drive id';
    const mounted = r.mounted === true || r.mounted === 1;
    return {
      id: r.id,
      volume_uuid: textOrNull(r.volume_uuid),
      volume_name: textOrNull(r.volume_name),
      kind: textOrNull(r.kind),
      filesystem: textOrNull(r.filesystem),
      total_bytes: intOrNull(r.total_bytes),
      free_bytes: intOrNull(r.free_bytes),
      file_count: intOrNull(r.file_count),
      used_bytes: intOrNull(r.used_bytes),
      last_seen: textOrNull(r.last_seen),
      last_indexed: textOrNull(r.last_indexed),
      // A record that says connected but names no computer was sent by the computer it is on.
      mounted_on: mounted ? textOrNull(r.mounted_on) || machine.id : null,
    };
  },
  drive_info(r) {
    if (!isText(r.id)) return 'no drive id';
    const t = (v) => (typeof v === 'string' && v !== '' ? v : null);
    return { id: r.id, label: t(r.label), location: t(r.location), notes: t(r.notes) };
  },
  jobs(r, machine) {
    if (!isText(r.id)) return 'no job id';
    return {
      id: r.id,
      machine_id: textOrNull(r.machine_id) || machine.id,
      status: textOrNull(r.status),
      started_at: textOrNull(r.started_at),
      updated_at: textOrNull(r.updated_at),
      record: JSON.stringify(r),
    };
  },
  events(r) {
    return {
      at: textOrNull(r.at),
      drive_id: textOrNull(r.drive_id),
      kind: textOrNull(r.kind),
      message: textOrNull(r.message),
      bytes: intOrNull(r.bytes),
      count: intOrNull(r.count),
      machine_name: textOrNull(r.machine_name),
    };
  },
  deletions(r) {
    const local = intOrNull(r.local_id);
    if (local === null) return 'no local_id';
    return {
      local_id: local,
      at: textOrNull(r.at),
      drive_id: textOrNull(r.drive_id),
      folder: textOrNull(r.folder),
      name: textOrNull(r.name),
      item: textOrNull(r.item),
      files: intOrNull(r.files),
      bytes: intOrNull(r.bytes),
      how: textOrNull(r.how),
      trash_path: textOrNull(r.trash_path),
      moved_to: textOrNull(r.moved_to),
      machine_name: textOrNull(r.machine_name),
      emptied_at: textOrNull(r.emptied_at),
      restored_at: textOrNull(r.restored_at),
    };
  },
  folders_del(r) {
    if (!isText(r.drive_id)) return 'no drive_id';
    const path = folderPath(r.path);
    if (path === null) return 'path is not text';
    const from = intOrNull(r.from_part);
    if (from === null || from < 0) return 'from_part is not a whole number';
    return { drive_id: r.drive_id, path, from_part: from };
  },
  folders(r) {
    if (!isText(r.drive_id)) return 'no drive_id';
    const path = folderPath(r.path);
    if (path === null) return 'path is not text';
    const part = intOrNull(r.part);
    if (part === null || part < 0) return 'part is not a whole number';
    const listing = typeof r.listing === 'string' ? r.listing : '';
    return {
      drive_id: r.drive_id,
      path,
      part,
      files: intOrNull(r.files) ?? (listing ? listing.split('\n').length : 0),
      bytes: intOrNull(r.bytes) ?? 0,
      newest: intOrNull(r.newest) ?? 0,
      listing,
    };
  },
};

// Groups of records whose JSON stays under PARAM_BYTES.
function chunks(records) {
  const out = [];
  let cur = [];
  let size = 0;
  for (const r of records) {
    const s = JSON.stringify(r);
    if (cur.length && size + s.length > PARAM_BYTES) {
      out.push(`[${cur.join(',')}]`);
      cur = [];
      size = 0;
    }
    cur.push(s);
    size += s.length + 1;
  }
  if (cur.length) out.push(`[${cur.join(',')}]`);
  return out;
}

const DRIVE_FIELDS = [
  'volume_uuid', 'volume_name', 'kind', 'filesystem', 'total_bytes', 'free_bytes',
  'file_count', 'used_bytes', 'last_seen', 'last_indexed',
];
// A record older than the stored one (a computer that was away sends what it last knew)
// changes only where the drive is connected.
const FRESH =
  "max(coalesce(excluded.last_seen, ''), coalesce(excluded.last_indexed, '')) >= " +
  "max(coalesce(drives.last_seen, ''), coalesce(drives.last_indexed, ''))";

const SQL = {
  machine:
    'INSERT INTO machines (studio_id, id, name, app_version, last_seen) VALUES (?1, ?2, ?3, ?4, ?5) ' +
    'ON CONFLICT (studio_id, id) DO UPDATE SET name = coalesce(excluded.name, machines.name), ' +
    'app_version = coalesce(excluded.app_version, machines.app_version), last_seen = excluded.last_seen',
  drivesDel: `DELETE FROM drives WHERE studio_id = ?1 AND id IN (SELECT ${x('id')} FROM json_each(?2))`,
  drivesForget: (table, col) =>
    `DELETE FROM ${table} WHERE studio_id = ?1 AND ${col} IN (SELECT ${x('id')} FROM json_each(?2) WHERE ${x('forget')} = 1)`,
  drives:
    `INSERT INTO drives (studio_id, id, ${DRIVE_FIELDS.join(', ')}, mounted_on, sent_by, updated_at) ` +
    `SELECT ?1, ${x('id')}, ${DRIVE_FIELDS.map(x).join(', ')}, ${x('mounted_on')}, ?2, ?3 FROM json_each(?4) WHERE true ` +
    'ON CONFLICT (studio_id, id) DO UPDATE SET ' +
    DRIVE_FIELDS.map((f) => `${f} = CASE WHEN ${FRESH} THEN excluded.${f} ELSE drives.${f} END`).join(', ') +
    // Connected where the newest record says; a computer that lets go of a drive clears only
    // its own claim, since the drive may already be plugged in elsewhere.
    ', mounted_on = CASE WHEN excluded.mounted_on IS NOT NULL THEN excluded.mounted_on ' +
    'WHEN drives.mounted_on = excluded.sent_by THEN NULL ELSE drives.mounted_on END, ' +
    'sent_by = excluded.sent_by, updated_at = excluded.updated_at',
  driveInfo:
    'INSERT INTO drive_info (studio_id, id, label, location, notes, updated_at) ' +
    `SELECT ?1, ${x('id')}, ${x('label')}, ${x('location')}, ${x('notes')}, ?2 FROM json_each(?3) WHERE true ` +
    'ON CONFLICT (studio_id, id) DO UPDATE SET label = excluded.label, location = excluded.location, ' +
    'notes = excluded.notes, updated_at = excluded.updated_at',
  jobs:
    'INSERT INTO jobs (studio_id, id, machine_id, status, started_at, updated_at, record) ' +
    `SELECT ?1, ${x('id')}, ${x('machine_id')}, ${x('status')}, ${x('started_at')}, ${x('updated_at')}, ${x('record')} ` +
    'FROM json_each(?2) WHERE true ON CONFLICT (studio_id, id) DO UPDATE SET ' +
    'machine_id = excluded.machine_id, status = excluded.status, started_at = excluded.started_at, ' +
    'updated_at = excluded.updated_at, record = excluded.record ' +
    "WHERE coalesce(excluded.updated_at, '') >= coalesce(jobs.updated_at, '')",
  events:
    'INSERT OR IGNORE INTO events (studio_id, ekey, at, drive_id, kind, message, bytes, count, machine_id, machine_name) ' +
    `SELECT ?1, ${x('ekey')}, ${x('at')}, ${x('drive_id')}, ${x('kind')}, ${x('message')}, ${x('bytes')}, ${x('count')}, ?2, ` +
    `coalesce(${x('machine_name')}, ?3) FROM json_each(?4)`,
  deletions:
    'INSERT INTO deletions (studio_id, machine_id, local_id, at, drive_id, folder, name, item, files, bytes, how, ' +
    'trash_path, moved_to, machine_name, emptied_at, restored_at, updated_at) ' +
    `SELECT ?1, ?2, ${x('local_id')}, ${x('at')}, ${x('drive_id')}, ${x('folder')}, ${x('name')}, ${x('item')}, ` +
    `${x('files')}, ${x('bytes')}, ${x('how')}, ${x('trash_path')}, ${x('moved_to')}, ${x('machine_name')}, ` +
    `${x('emptied_at')}, ${x('restored_at')}, ?3 FROM json_each(?4) WHERE true ` +
    'ON CONFLICT (studio_id, machine_id, local_id) DO UPDATE SET at = excluded.at, drive_id = excluded.drive_id, ' +
    'folder = excluded.folder, name = excluded.name, item = excluded.item, files = excluded.files, ' +
    'bytes = excluded.bytes, how = excluded.how, trash_path = excluded.trash_path, moved_to = excluded.moved_to, ' +
    'machine_name = excluded.machine_name, emptied_at = excluded.emptied_at, restored_at = excluded.restored_at, ' +
    'updated_at = excluded.updated_at',
  foldersDel:
    'DELETE FROM folders WHERE rowid IN (SELECT f.rowid FROM json_each(?2) j JOIN folders f ' +
    "ON f.studio_id = ?1 AND f.drive_id = json_extract(j.value, '$.drive_id') " +
    "AND f.path = json_extract(j.value, '$.path') AND f.part >= json_extract(j.value, '$.from_part'))",
  // Folder rows are most of an upload's bytes: bound as values, not re-encoded as JSON, so the
  // Worker's CPU time stays small. ?1 and ?2 are shared, then seven values a row: fourteen rows
  // fill D1's 100 bound values, the agent's own count of folder rows per statement.
  folders: (n) =>
    'INSERT INTO folders (studio_id, drive_id, path, part, files, bytes, newest, listing, machine_id, updated_at) VALUES ' +
    Array.from({ length: n }, (_, i) => {
      const b = 3 + i * 7;
      return `(?1, ?${b}, ?${b + 1}, ?${b + 2}, ?${b + 3}, ?${b + 4}, ?${b + 5}, ?${b + 6}, ?2, ${NOW_SQL})`;
    }).join(', ') +
    ' ON CONFLICT (studio_id, drive_id, path, part) DO UPDATE SET files = excluded.files, bytes = excluded.bytes, ' +
    'newest = excluded.newest, listing = excluded.listing, machine_id = excluded.machine_id, ' +
    'updated_at = excluded.updated_at',
  pruneEvents:
    'DELETE FROM events WHERE studio_id = ?1 AND seq <= ' +
    '(SELECT seq FROM events WHERE studio_id = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)',
};

// Checks an envelope and turns it into the statements that store it. Pure: no I/O but digests,
// so its cost is the Worker's own CPU time for the request.
export async function planPush(env, studio, now) {
  if (!env || typeof env !== 'object' || Array.isArray(env))
    throw new Refusal(400, 'The upload must be a JSON object.');
  const m = env.machine;
  if (!m || typeof m !== 'object' || !isText(m.id))
    throw new Refusal(400, 'The upload needs a machine block with the computer\'s id.');
  const machine = { id: m.id, name: textOrNull(m.name), app_version: textOrNull(m.app_version) };
  const at = nowIso(now);
  const stored = {};
  const skipped = [];
  const rec = {};
  let total = 0;
  for (const kind of KINDS) {
    const list = env[kind];
    if (list === undefined || list === null) continue;
    if (!Array.isArray(list)) throw new Refusal(400, `"${kind}" must be a list.`);
    total += list.length;
    if (total > MAX_RECORDS)
      throw new Refusal(413, `Too much in one upload: more than the limit of ${MAX_RECORDS} records. Send smaller batches.`);
    rec[kind] = [];
    list.forEach((r, index) => {
      const v = r && typeof r === 'object' && !Array.isArray(r) ? normalise[kind](r, machine) : 'not an object';
      if (typeof v === 'string') skipped.push({ key: kind, index, reason: v });
      else rec[kind].push(v);
    });
    stored[kind] = rec[kind].length;
  }
  for (const e of rec.events || []) {
    e.ekey = await sha256(JSON.stringify([machine.id, e.at, e.drive_id, e.kind, e.message, e.bytes, e.count]));
  }

  const stmts = [[SQL.machine, studio, machine.id, machine.name, machine.app_version, at]];
  const add = (kind, make) => {
    if (rec[kind] && rec[kind].length) for (const p of chunks(rec[kind])) stmts.push(make(p));
  };
  add('drives_del', (p) => [SQL.drivesDel, studio, p]);
  if ((rec.drives_del || []).some((d) => d.forget)) {
    add('drives_del', (p) => [SQL.drivesForget('drive_info', 'id'), studio, p]);
    add('drives_del', (p) => [SQL.drivesForget('folders', 'drive_id'), studio, p]);
    add('drives_del', (p) => [SQL.drivesForget('deletions', 'drive_id'), studio, p]);
  }
  add('drives', (p) => [SQL.drives, studio, machine.id, at, p]);
  add('drive_info', (p) => [SQL.driveInfo, studio, at, p]);
  add('jobs', (p) => [SQL.jobs, studio, p]);
  add('events', (p) => [SQL.events, studio, machine.id, machine.name, p]);
  add('deletions', (p) => [SQL.deletions, studio, machine.id, at, p]);
  add('folders_del', (p) => [SQL.foldersDel, studio, p]);
  const rows = rec.folders || [];
  for (let i = 0; i < rows.length; i += FOLDERS_PER_STATEMENT) {
    const group = rows.slice(i, i + FOLDERS_PER_STATEMENT);
    const values = [];
    for (const r of group) values.push(r.drive_id, r.path, r.part, r.files, r.bytes, r.newest, r.listing);
    stmts.push([SQL.folders(group.length), studio, machine.id, ...values]);
  }
  const heartbeat = !KINDS.some((k) => k in env) && !RETIRED.some((k) => k in env);
  if (heartbeat) stmts.push([SQL.pruneEvents, studio, KEEP_EVENTS]);
  return { stmts, answer: { ok: true, stored, skipped } };
}

export async function push(ctx) {
  const bytes = await readCapped(ctx.request, MAX_PUSH_BYTES);
  if (!bytes) throw tooBig();
  const text = new TextDecoder().decode(bytes);
  let env;
  try {
    env = JSON.parse(text);
  } catch {
    throw new Refusal(400, 'The upload is not valid JSON.');
  }
  const { stmts, answer } = await planPush(env, ctx.auth.studio, ctx.now);
  await ctx.db.batch(stmts);
  answer.statements = stmts.length;
  return answer;
}

function tooBig() {
  return new Refusal(413, `Too much in one upload: over the limit of ${MAX_PUSH_BYTES} bytes. Send smaller batches.`);
}
