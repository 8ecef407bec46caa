-- Accounts: studios, their people, the tokens handed to computers and browsers.
CREATE TABLE studios (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  invite_code TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);

CREATE TABLE users (
  id TEXT PRIMARY KEY,
  studio_id TEXT NOT NULL REFERENCES studios (id),
  email TEXT NOT NULL UNIQUE,            -- lower case
  name TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL,                    -- 'owner' or 'member'
  pw_hash TEXT NOT NULL,                 -- PBKDF2-SHA-256, hex
  pw_salt TEXT NOT NULL,                 -- hex
  pw_iterations INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX users_studio ON users (studio_id);

-- Only the SHA-256 of a token is kept; the token itself is shown once, to whoever signed in.
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id),
  studio_id TEXT NOT NULL REFERENCES studios (id),
  kind TEXT NOT NULL,                    -- 'computer' or 'browser'
  machine_id TEXT,
  machine_name TEXT,
  platform TEXT,
  app_version TEXT,
  created_at TEXT NOT NULL,
  last_used TEXT,
  expires_at TEXT                        -- null: until replaced or revoked
);
CREATE INDEX tokens_user ON tokens (user_id, machine_id);

CREATE TABLE password_resets (
  hash TEXT PRIMARY KEY,                 -- SHA-256 of the mailed secret
  user_id TEXT NOT NULL REFERENCES users (id),
  expires_at TEXT NOT NULL
);
CREATE INDEX password_resets_user ON password_resets (user_id);

-- Fixed-window counters for sign-in, reset and join attempts.
CREATE TABLE rate_limits (
  key TEXT NOT NULL,
  window INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (key, window)
) WITHOUT ROWID;

-- The studio's catalogue, every row keyed by its studio first.
CREATE TABLE machines (
  studio_id TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT,
  app_version TEXT,
  platform TEXT,
  last_seen TEXT,
  PRIMARY KEY (studio_id, id)
) WITHOUT ROWID;

CREATE TABLE drives (
  studio_id TEXT NOT NULL,
  id TEXT NOT NULL,
  volume_uuid TEXT,
  volume_name TEXT,
  kind TEXT,
  filesystem TEXT,
  total_bytes INTEGER,
  free_bytes INTEGER,
  file_count INTEGER,
  used_bytes INTEGER,
  last_seen TEXT,
  last_indexed TEXT,
  mounted_on TEXT,                       -- machine id while connected somewhere, else null
  sent_by TEXT,                          -- machine id of the record's last sender
  updated_at TEXT,
  PRIMARY KEY (studio_id, id)
) WITHOUT ROWID;

CREATE TABLE drive_info (
  studio_id TEXT NOT NULL,
  id TEXT NOT NULL,
  label TEXT,
  location TEXT,
  notes TEXT,
  updated_at TEXT,
  PRIMARY KEY (studio_id, id)
) WITHOUT ROWID;

-- Folder listings, up to 500 files a row; big rows, so a rowid table with the key as an index.
CREATE TABLE folders (
  studio_id TEXT NOT NULL,
  drive_id TEXT NOT NULL,
  path TEXT NOT NULL,
  part INTEGER NOT NULL,
  files INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  newest INTEGER NOT NULL,
  listing TEXT NOT NULL,
  machine_id TEXT,
  updated_at TEXT,
  UNIQUE (studio_id, drive_id, path, part)
);

CREATE TABLE jobs (
  studio_id TEXT NOT NULL,
  id TEXT NOT NULL,
  machine_id TEXT,
  status TEXT,
  started_at TEXT,
  updated_at TEXT,
  record TEXT NOT NULL,                  -- the job record as sent, JSON
  PRIMARY KEY (studio_id, id)
) WITHOUT ROWID;
CREATE INDEX jobs_updated ON jobs (studio_id, updated_at);

CREATE TABLE events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  studio_id TEXT NOT NULL,
  ekey TEXT NOT NULL,                    -- digest of the sender and the event, for idempotent pushes
  at TEXT,
  drive_id TEXT,
  kind TEXT,
  message TEXT,
  bytes INTEGER,
  count INTEGER,
  machine_id TEXT,
  machine_name TEXT,
  UNIQUE (studio_id, ekey)
);
CREATE INDEX events_recent ON events (studio_id, seq);

CREATE TABLE deletions (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  studio_id TEXT NOT NULL,
  machine_id TEXT NOT NULL,
  local_id INTEGER NOT NULL,             -- the record's id on the computer that made it
  at TEXT,
  drive_id TEXT,
  folder TEXT,
  name TEXT,
  item TEXT,
  files INTEGER,
  bytes INTEGER,
  how TEXT,
  trash_path TEXT,
  moved_to TEXT,
  machine_name TEXT,
  emptied_at TEXT,
  restored_at TEXT,
  updated_at TEXT,
  UNIQUE (studio_id, machine_id, local_id)
);
CREATE INDEX deletions_at ON deletions (studio_id, at, seq);
CREATE INDEX deletions_drive ON deletions (studio_id, drive_id);
