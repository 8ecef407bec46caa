// What computers and phones read back: seed pages, labels, the duplicate clean-up, and the four
// studio-wide reads (live, search, folder, deletions). Every query names the caller's studio.
import { ONLINE_SECONDS } from './auth.js';
import { Refusal, decodeCursor, encodeCursor, limitParam, nowIso, sha1 } from './util.js';

export const SEED_PAGE = 100;
const SEARCH_PAGE = 100;
const SEARCH_MAX = 500;
// Candidate folder rows fetched per query while filling a search page, and queries at most per
// request (a page may come back short, with `next` set, when few rows match).
const SEARCH_ROWS = 40;
const SEARCH_ROUNDS = 5;
const FOLDER_FILES = 1000;
const FOLDER_MAX = 5000;
const DELETIONS_PAGE = 100;
const DELETIONS_MAX = 500;
const EVENTS_SHOWN = 50;
const JOBS_SHOWN = 50;
const ACTIVE = ['queued', 'copying', 'verifying'];

// ---- Seed pages and labels (the agent's own reads)

// Rows of one drive after the cursor "path U+0001 part", sorted by path (byte order) then part.
export async function seed(ctx) {
  const url = ctx.url;
  const drive = url.searchParams.get('d') || '';
  if (!drive) throw new Refusal(400, 'The seed request needs a drive id (d).');
  const after = url.searchParams.get('after') || '';
  let rows;
  const cols = 'drive_id, path, part, files, bytes, newest, listing';
  if (!after) {
    rows = await ctx.db.all(
      `SELECT ${cols} FROM folders WHERE studio_id = ? AND drive_id = ? ORDER BY path, part LIMIT ?`,
      ctx.auth.studio, drive, SEED_PAGE,
    );
  } else {
    const sep = after.lastIndexOf('\u0001');
    const part = sep < 0 ? NaN : Number(after.slice(sep + 1));
    if (!Number.isInteger(part)) throw new Refusal(400, 'The seed cursor must be a path, U+0001 and a part number.');
    rows = await ctx.db.all(
      `SELECT ${cols} FROM folders WHERE studio_id = ? AND drive_id = ? AND (path, part) > (?, ?) ` +
        'ORDER BY path, part LIMIT ?',
      ctx.auth.studio, drive, after.slice(0, sep), part, SEED_PAGE,
    );
  }
  return rows;
}

export async function labels(ctx) {
  return ctx.db.all(
    'SELECT id, label, location, notes FROM drive_info WHERE studio_id = ? ORDER BY id',
    ctx.auth.studio,
  );
}

// ---- Shared: the studio's drives and computers as shown to people

function online(machine, now) {
  return Boolean(machine && machine.last_seen && machine.last_seen >= nowIso(now - ONLINE_SECONDS * 1000));
}

function machineRef(machines, id) {
  if (!id) return null;
  const m = machines.get(id);
  return { id, name: m ? m.name : null };
}

function driveRecord(d, machines, now) {
  const on = d.mounted_on ? machines.get(d.mounted_on) : null;
  return {
    id: d.id,
    name: d.label || d.volume_name || d.id,
    label: d.label ?? null,
    volume_name: d.volume_name ?? null,
    kind: d.kind ?? null,
    location: d.location ?? null,
    notes: d.notes ?? null,
    filesystem: d.filesystem ?? null,
    total_bytes: d.total_bytes ?? null,
    free_bytes: d.free_bytes ?? null,
    file_count: d.file_count ?? null,
    used_bytes: d.used_bytes ?? null,
    last_seen: d.last_seen ?? null,
    last_indexed: d.last_indexed ?? null,
    mounted: Boolean(d.mounted_on),
    mounted_on: machineRef(machines, d.mounted_on),
    connected: Boolean(d.mounted_on) && online(on, now),
  };
}

const DRIVES_SQL =
  'SELECT d.id, d.volume_uuid, d.volume_name, d.kind, d.filesystem, d.total_bytes, d.free_bytes, d.file_count, ' +
  'd.used_bytes, d.last_seen, d.last_indexed, d.mounted_on, i.label, i.location, i.notes ' +
  'FROM drives d LEFT JOIN drive_info i ON i.studio_id = d.studio_id AND i.id = d.id WHERE d.studio_id = ?';
const MACHINES_SQL = 'SELECT id, name, app_version, platform, last_seen FROM machines WHERE studio_id = ?';

async function studioIndex(ctx, driveId = null) {
  const [drives, machines] = await ctx.db.batch([
    driveId ? [`${DRIVES_SQL} AND d.id = ?`, ctx.auth.studio, driveId] : [DRIVES_SQL, ctx.auth.studio],
    [MACHINES_SQL, ctx.auth.studio],
  ]);
  const m = new Map(machines.map((r) => [r.id, r]));
  return { drives: new Map(drives.map((d) => [d.id, d])), machines: m };
}

// ---- live: what is connected on which computer now

export async function live(ctx) {
  const { db, auth, now } = ctx;
  const since = nowIso(now - 86400000);
  const [drives, machines, jobs, events, studio] = await db.batch([
    [`${DRIVES_SQL} ORDER BY d.id`, auth.studio],
    [`${MACHINES_SQL} ORDER BY name, id`, auth.studio],
    [
      'SELECT record, machine_id FROM jobs WHERE studio_id = ? AND (status IN (?, ?, ?) OR updated_at >= ?) ' +
        'ORDER BY updated_at DESC LIMIT ?',
      auth.studio, ...ACTIVE, since, JOBS_SHOWN,
    ],
    [
      'SELECT at, drive_id, kind, message, bytes, count, machine_id, machine_name FROM events ' +
        'WHERE studio_id = ? ORDER BY seq DESC LIMIT ?',
      auth.studio, EVENTS_SHOWN,
    ],
    ['SELECT id, name FROM studios WHERE id = ?', auth.studio],
  ]);
  const mm = new Map(machines.map((r) => [r.id, r]));
  const driveList = drives.map((d) => driveRecord(d, mm, now));
  const names = new Map(driveList.map((d) => [d.id, d.name]));
  const computers = machines.map((c) => ({
    id: c.id,
    name: c.name,
    app_version: c.app_version,
    last_seen: c.last_seen,
    online: online(c, now),
    drives: driveList.filter((d) => d.mounted_on && d.mounted_on.id === c.id).map((d) => d.id),
  }));
  const jobList = jobs.map((j) => {
    let r = {};
    try {
      r = JSON.parse(j.record);
    } catch {
      // a record that is not JSON shows with its id only
    }
    const machine = machineRef(mm, j.machine_id) || { id: j.machine_id, name: r.machine_name ?? null };
    if (!machine.name && r.machine_name) machine.name = r.machine_name;
    return {
      id: r.id, mode: r.mode ?? null, title: r.title ?? null, status: r.status ?? null,
      active: ACTIVE.includes(r.status), operator: r.operator ?? null, machine,
      source_path: r.source_path ?? null, source_drive: r.source_drive ?? null,
      dest_paths: r.dest_paths ?? [], dest_drives: r.dest_drives ?? [],
      total_files: r.total_files ?? 0, done_files: r.done_files ?? 0,
      total_bytes: r.total_bytes ?? 0, done_bytes: r.done_bytes ?? 0, speed_bps: r.speed_bps ?? 0,
      current_file: r.current_file ?? null, verified: Boolean(r.verified), error: r.error ?? null,
      started_at: r.started_at ?? null, finished_at: r.finished_at ?? null, updated_at: r.updated_at ?? null,
    };
  });
  jobList.sort((a, b) => Number(b.active) - Number(a.active));
  return {
    studio: studio[0] ? { id: studio[0].id, name: studio[0].name } : { id: auth.studio, name: null },
    now: nowIso(now),
    computers,
    drives: driveList,
    jobs: jobList,
    events: events.map((e) => ({
      at: e.at, kind: e.kind, message: e.message, drive_id: e.drive_id,
      drive_name: e.drive_id ? names.get(e.drive_id) ?? null : null,
      bytes: e.bytes, count: e.count, machine: e.machine_name,
    })),
  };
}

// ---- search: file names across every computer's listings

function likeEscape(s) {
  return s.replace(/[\\%_]/g, (c) => `\\${c}`);
}

export async function search(ctx) {
  const { db, auth, url, now } = ctx;
  const q = (url.searchParams.get('q') || '').trim();
  if (q.length < 2) throw new Refusal(400, 'Type at least 2 characters to search.');
  if (q.length > 200) throw new Refusal(400, 'That search is too long (200 characters at most).');
  const driveId = url.searchParams.get('d') || null;
  const limit = limitParam(url, SEARCH_PAGE, SEARCH_MAX);
  // Where the last page stopped: drive, path, part, and the offset in that row's listing.
  let [cd, cp, cpart, cline] = decodeCursor(url.searchParams.get('after'), 4) || [null, null, null, 0];
  const pattern = q.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const like = `%${likeEscape(q)}%`;
  // One match more than asked for tells whether another page exists.
  const results = [];
  const at = [];
  let exhausted = false;
  for (let rounds = 0; results.length <= limit && rounds < SEARCH_ROUNDS; rounds++) {
    const where = ['studio_id = ?'];
    const params = [auth.studio];
    if (driveId) {
      where.push('drive_id = ?');
      params.push(driveId);
    }
    if (cd !== null) {
      // The row the last page stopped in comes again (>=), from the offset it stopped at.
      where.push('(drive_id, path, part) >= (?, ?, ?)');
      params.push(cd, cp, cpart);
    }
    where.push("listing LIKE ? ESCAPE '\\'");
    params.push(like);
    const rows = await db.all(
      `SELECT drive_id, path, part, listing FROM folders WHERE ${where.join(' AND ')} ` +
        'ORDER BY drive_id, path, part LIMIT ?',
      ...params, SEARCH_ROWS,
    );
    for (const row of rows) {
      const same = cd !== null && row.drive_id === cd && row.path === cp && row.part === cpart;
      const listing = row.listing;
      // Hits found by the engine's own case-blind search; one counts when it lies in a name.
      const hit = new RegExp(pattern, 'gi');
      hit.lastIndex = same ? cline : 0;
      let m;
      let end = hit.lastIndex;
      while (results.length <= limit && (m = hit.exec(listing))) {
        const start = listing.lastIndexOf('\n', m.index) + 1;
        let stop = listing.indexOf('\n', m.index);
        if (stop < 0) stop = listing.length;
        const t1 = listing.indexOf('\t', start);
        const nameEnd = t1 < 0 || t1 > stop ? stop : t1;
        hit.lastIndex = stop + 1;
        end = stop + 1;
        if (m.index + q.length > nameEnd) continue;
        const name = listing.slice(start, nameEnd);
        const t2 = listing.indexOf('\t', nameEnd + 1);
        results.push({
          drive_id: row.drive_id,
          folder: row.path,
          name,
          path: row.path ? `${row.path}/${name}` : name,
          size: Number(listing.slice(nameEnd + 1, t2)) || 0,
          mtime: Number(listing.slice(t2 + 1, stop)) || 0,
        });
        at.push([row.drive_id, row.path, row.part, stop + 1]);
      }
      if (!m && results.length <= limit) end = listing.length + 1;
      [cd, cp, cpart, cline] = [row.drive_id, row.path, row.part, end];
      if (results.length > limit) break;
    }
    if (rows.length < SEARCH_ROWS && results.length <= limit) {
      exhausted = true;
      break;
    }
  }
  let next = null;
  if (results.length > limit) {
    results.length = limit;
    next = encodeCursor(at[limit - 1]);
  } else if (!exhausted) {
    // Out of queries for this request before the end: the next page goes on from here.
    next = encodeCursor([cd, cp, cpart, cline]);
  }
  if (results.length) {
    const { drives, machines } = await studioIndex(ctx, driveId);
    for (const r of results) {
      const d = drives.get(r.drive_id);
      r.drive_name = d ? d.label || d.volume_name || d.id : null;
      r.mounted_on = d ? machineRef(machines, d.mounted_on) : null;
      r.connected = Boolean(d && d.mounted_on) && online(machines.get(d.mounted_on), now);
    }
  }
  return { query: q, drive_id: driveId, results, next };
}

// ---- folder: one folder of a drive, from whichever computer sent it

export async function folder(ctx) {
  const { db, auth, url, now } = ctx;
  const driveId = url.searchParams.get('d') || '';
  if (!driveId) throw new Refusal(400, 'Name the drive (d) whose folder to show.');
  const path = (url.searchParams.get('path') || '').replace(/^\/+|\/+$/g, '');
  const limit = limitParam(url, FOLDER_FILES, FOLDER_MAX);
  const offset = Number(url.searchParams.get('after') || 0);
  if (!Number.isInteger(offset) || offset < 0) throw new Refusal(400, 'after must be a file position given by an earlier page.');
  const prefix = path ? `${path}/` : '';
  // Descendants sort between "a/" and "a0" ("0" follows "/" in byte order).
  const upper = path ? `${path}0` : null;
  const [parts, below, driveRows, machines] = await db.batch([
    ['SELECT part, files, listing FROM folders WHERE studio_id = ? AND drive_id = ? AND path = ? ORDER BY part', auth.studio, driveId, path],
    path
      ? [
          'SELECT path, sum(files) AS files, sum(bytes) AS bytes, max(newest) AS newest FROM folders ' +
            'WHERE studio_id = ? AND drive_id = ? AND path >= ? AND path < ? GROUP BY path',
          auth.studio, driveId, prefix, upper,
        ]
      : [
          'SELECT path, sum(files) AS files, sum(bytes) AS bytes, max(newest) AS newest FROM folders ' +
            "WHERE studio_id = ? AND drive_id = ? AND path > '' GROUP BY path",
          auth.studio, driveId,
        ],
    [`${DRIVES_SQL} AND d.id = ?`, auth.studio, driveId],
    [MACHINES_SQL, auth.studio],
  ]);
  const mm = new Map(machines.map((r) => [r.id, r]));
  const children = new Map();
  for (const r of below) {
    const rest = r.path.slice(prefix.length);
    const name = rest.split('/')[0];
    const c = children.get(name) || { name, path: prefix + name, files: 0, bytes: 0, newest: 0 };
    c.files += r.files;
    c.bytes += r.bytes;
    c.newest = Math.max(c.newest, r.newest || 0);
    children.set(name, c);
  }
  const total = parts.reduce((n, p) => n + p.files, 0);
  const files = [];
  let seen = 0;
  for (const p of parts) {
    if (seen + p.files <= offset) {
      seen += p.files;
      continue;
    }
    for (const line of p.listing ? p.listing.split('\n') : []) {
      if (seen++ < offset) continue;
      if (files.length === limit) break;
      const [name, size, mtime] = line.split('\t');
      files.push({ name, size: Number(size) || 0, mtime: Number(mtime) || 0 });
    }
    if (files.length === limit) break;
  }
  const known = driveRows.length > 0 || parts.length > 0 || below.length > 0;
  return {
    drive: driveRows.length ? driveRecord(driveRows[0], mm, now) : known ? { id: driveId, name: driveId } : null,
    path,
    parent: path ? (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '') : null,
    folders: [...children.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)),
    files,
    file_count: total,
    next: offset + files.length < total ? String(offset + files.length) : null,
  };
}

// ---- deletions: what disappeared, newest first

export async function deletions(ctx) {
  const { db, auth, url } = ctx;
  const limit = limitParam(url, DELETIONS_PAGE, DELETIONS_MAX);
  const driveId = url.searchParams.get('d') || null;
  const cursor = decodeCursor(url.searchParams.get('before'), 2);
  const where = ['studio_id = ?'];
  const params = [auth.studio];
  if (driveId) {
    where.push('drive_id = ?');
    params.push(driveId);
  }
  if (cursor) {
    where.push("(coalesce(at, ''), seq) < (?, ?)");
    params.push(cursor[0], cursor[1]);
  }
  const rows = await db.all(
    'SELECT seq, machine_id, local_id, at, drive_id, folder, name, item, files, bytes, how, trash_path, moved_to, ' +
      `machine_name, emptied_at, restored_at FROM deletions WHERE ${where.join(' AND ')} ` +
      "ORDER BY coalesce(at, '') DESC, seq DESC LIMIT ?",
    ...params, limit + 1,
  );
  const more = rows.length > limit;
  const page = rows.slice(0, limit);
  const { drives } = page.length ? await studioIndex(ctx, driveId) : { drives: new Map() };
  const out = page.map((r) => {
    const d = drives.get(r.drive_id);
    return {
      id: r.seq,
      at: r.at, drive_id: r.drive_id, drive_name: d ? d.label || d.volume_name || d.id : null,
      folder: r.folder, name: r.name, item: r.item, files: r.files, bytes: r.bytes, how: r.how,
      trash_path: r.trash_path, moved_to: r.moved_to, machine_name: r.machine_name,
      emptied_at: r.emptied_at, restored_at: r.restored_at, machine_id: r.machine_id, local_id: r.local_id,
    };
  });
  const last = page[page.length - 1];
  return { deletions: out, next: more ? encodeCursor([last.at || '', last.seq]) : null };
}

// ---- dedupe: the same clean-up the agent does, over the studio's drive records

// Python's round(): halves go to the even neighbour.
function roundHalfEven(x) {
  const f = Math.floor(x);
  const d = x - f;
  if (d > 0.5) return f + 1;
  if (d < 0.5) return f;
  return f % 2 === 0 ? f : f + 1;
}

async function stableId(name, total) {
  const gb = roundHalfEven((total || 0) / 1e9);
  return `drv-n${(await sha1(`${name ?? ''}|${gb}`)).slice(0, 17)}`;
}

export async function dedupe(ctx) {
  const { db, auth } = ctx;
  const [drives, withRows] = await db.batch([
    [`${DRIVES_SQL} AND d.kind = 'external'`, auth.studio],
    ['SELECT DISTINCT drive_id FROM folders WHERE studio_id = ?', auth.studio],
  ]);
  const hasRows = new Set(withRows.map((r) => r.drive_id));
  const groups = new Map();
  for (const d of drives) {
    const key = JSON.stringify([d.volume_name, roundHalfEven((d.total_bytes || 0) / 1e9)]);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(d);
  }
  const gone = [];
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    const stable = await stableId(group[0].volume_name, group[0].total_bytes);
    const rank = (d) => [
      hasRows.has(d.id) ? 0 : 1,
      d.label || d.location ? 0 : 1,
      d.id === stable ? 0 : 1,
    ];
    const sorted = group
      .map((d, i) => ({ d, i, r: rank(d) }))
      .sort((a, b) => {
        for (let k = 0; k < 3; k++) if (a.r[k] !== b.r[k]) return a.r[k] - b.r[k];
        const sa = a.d.last_seen || '';
        const sb = b.d.last_seen || '';
        if (sa !== sb) return sa > sb ? -1 : 1;
        return a.i - b.i;
      });
    for (const { d } of sorted.slice(1)) {
      if (!hasRows.has(d.id) && !d.label && !d.location && !d.mounted_on) gone.push(d.id);
    }
  }
  if (gone.length) {
    await db.run(
      'DELETE FROM drives WHERE studio_id = ? AND id IN (SELECT value FROM json_each(?))',
      auth.studio, JSON.stringify(gone),
    );
  }
  return { removed: gone.length, ids: gone };
}
