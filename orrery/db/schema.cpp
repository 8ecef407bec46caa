// The catalogue's tables and indexes.
#include "orrery/db/internal.h"

namespace orrery::db_detail {

// Every table but cloud_stuck, which the cloud upload owns. A fresh `files` gets `folder` at once
// (last, as the upgrade of an older table leaves it), so the catalogue is complete before
// `upgrade` runs; `files_folder` is made where the column exists. Each index serves a query: the
// case-blind name index of earlier releases served none and cost a third of a first index's
// inserts, so the upgrade drops it.
const char* const kCreateScript = R"sql(
CREATE TABLE IF NOT EXISTS drives (
  id TEXT PRIMARY KEY,
  volume_uuid TEXT,
  volume_name TEXT,
  label TEXT,
  kind TEXT DEFAULT 'external',
  location TEXT,
  notes TEXT,
  filesystem TEXT,
  total_bytes INTEGER,
  free_bytes INTEGER,
  file_count INTEGER DEFAULT 0,
  used_bytes INTEGER DEFAULT 0,
  mounted INTEGER DEFAULT 0,
  mount_point TEXT,
  first_seen TEXT,
  last_seen TEXT,
  last_indexed TEXT
);
CREATE TABLE IF NOT EXISTS files (
  drive_id TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  ext TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  mtime REAL,
  present INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT,
  folder TEXT,
  PRIMARY KEY (drive_id, path)
);
CREATE INDEX IF NOT EXISTS files_name_size ON files (name, size);
CREATE TABLE IF NOT EXISTS copy_jobs (
  id TEXT PRIMARY KEY,
  mode TEXT,
  title TEXT,
  operator TEXT,
  source_path TEXT,
  source_drive TEXT,
  dest_paths TEXT,
  dest_drives TEXT,
  total_files INTEGER DEFAULT 0,
  done_files INTEGER DEFAULT 0,
  total_bytes INTEGER DEFAULT 0,
  done_bytes INTEGER DEFAULT 0,
  speed_bps INTEGER DEFAULT 0,
  current_file TEXT,
  status TEXT,
  verified INTEGER DEFAULT 0,
  error TEXT,
  started_at TEXT,
  finished_at TEXT,
  updated_at TEXT
);
CREATE INDEX IF NOT EXISTS jobs_started ON copy_jobs (started_at DESC);
CREATE TABLE IF NOT EXISTS copy_items (
  job_id TEXT,
  src TEXT,
  dest TEXT,
  size INTEGER,
  checksum TEXT,
  status TEXT,
  error TEXT,
  src_rel TEXT,
  mtime REAL,
  dest_drive TEXT,
  dest_rel TEXT
);
CREATE INDEX IF NOT EXISTS items_job ON copy_items (job_id);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT,
  drive_id TEXT,
  kind TEXT,
  message TEXT,
  bytes INTEGER,
  count INTEGER
);
CREATE TABLE IF NOT EXISTS cloud_dirty (
  drive_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  PRIMARY KEY (drive_id, folder)
);
CREATE TABLE IF NOT EXISTS cloud_folders (
  drive_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  parts INTEGER NOT NULL,
  PRIMARY KEY (drive_id, folder)
);
CREATE TABLE IF NOT EXISTS deletions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT,
  drive_id TEXT,
  folder TEXT,
  name TEXT,
  item TEXT DEFAULT 'file',
  files INTEGER DEFAULT 1,
  bytes INTEGER DEFAULT 0,
  how TEXT,
  trash_path TEXT,
  moved_to TEXT,
  machine_name TEXT,
  emptied_at TEXT,
  restored_at TEXT
);
CREATE INDEX IF NOT EXISTS deletions_at ON deletions (at DESC);
CREATE TABLE IF NOT EXISTS thumb_upload (
  key TEXT PRIMARY KEY,
  tries INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tbl TEXT NOT NULL,
  key TEXT,
  payload TEXT NOT NULL,
  UNIQUE (tbl, key)
);
)sql";

const char* const kFolderIndex =
    "CREATE INDEX IF NOT EXISTS files_folder ON files (drive_id, folder)";

}  // namespace orrery::db_detail
