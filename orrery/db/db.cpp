#include "orrery/db/db.h"

#include <cctype>

#include "orrery/util/text.h"
#include "orrery/util/time.h"

namespace orrery {
namespace {

// Every table but cloud_stuck, which the cloud upload owns. A fresh `files` gets `folder` at once
// (last, as the upgrade of an older table leaves it), so the catalogue is complete before
// `upgrade` runs; `files_folder` is made where the column exists.
constexpr const char* kCreateScript = R"sql(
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
CREATE INDEX IF NOT EXISTS files_name ON files (name COLLATE NOCASE);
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
  error TEXT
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

constexpr const char* kFolderIndex =
    "CREATE INDEX IF NOT EXISTS files_folder ON files (drive_id, folder)";

// The class names callers show in "{kind}: {message}", after SQLite's primary result codes.
const char* error_kind(int code) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return "IntegrityError";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "DatabaseError";
    case SQLITE_TOOBIG:
      return "DataError";
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return "InterfaceError";
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
      return "InternalError";
    case SQLITE_NOMEM:
      return "MemoryError";
    default:
      return "OperationalError";
  }
}

[[noreturn]] void fail(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(code, msg ? msg : "unknown database error");
}

// The folder of a drive-relative path: up to its last "/", or "" at the top. Byte-wise, so
// ill-formed names split exactly as put_file splits them.
std::string_view folder_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

void sql_folder_of(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string_view path(text ? text : "", static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  auto folder = folder_of(path);
  // A null pointer would give NULL; the root is "".
  sqlite3_result_text(ctx, folder.empty() ? "" : folder.data(), static_cast<int>(folder.size()),
                      SQLITE_TRANSIENT);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

Json clean_strings(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return is_valid_utf8(s) ? v : Json(clean_utf8(s));
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(clean_strings(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items())
      out[is_valid_utf8(k) ? k : clean_utf8(k)] = clean_strings(e);
    return out;
  }
  return v;
}

Json text_list(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// A stored list column ("[...]" text) back as a list; anything else as an empty one.
std::vector<std::string> parse_list(const Json& stored) {
  std::vector<std::string> out;
  if (!stored.is_string()) return out;
  try {
    Json a = parse_json(stored.get_ref<const std::string&>());
    if (a.is_array())
      for (const auto& e : a)
        if (e.is_string()) out.push_back(e.get<std::string>());
  } catch (const std::exception&) {
  }
  return out;
}

struct ResetOnExit {
  Statement& s;
  ~ResetOnExit() { s.reset(); }
};

}  // namespace

DbError::DbError(int code, const std::string& message)
    : KindedError(error_kind(code), message), code(code) {}

Value::Value(const Json& j) {
  if (j.is_null())
    v_ = nullptr;
  else if (j.is_boolean())
    v_ = std::int64_t{j.get<bool>() ? 1 : 0};
  else if (j.is_number_integer())
    v_ = j.get<std::int64_t>();
  else if (j.is_number())
    v_ = j.get<double>();
  else if (j.is_string())
    v_ = j.get<std::string>();
  else
    v_ = payload_text(j);
}

std::string payload_text(const Json& payload) {
  return dump_json(clean_strings(payload));
}

// ---- Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

void Statement::bind(int i, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          bind_null(i);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          bind_int(i, x);
        else if constexpr (std::is_same_v<T, double>)
          bind_double(i, x);
        else
          bind_text(i, x);
      },
      v.get());
}

void Statement::bind_text(int i, std::string_view s) {
  // A non-null pointer even for "", which SQLite would otherwise bind as NULL.
  int rc = sqlite3_bind_text(stmt_, i, s.data() ? s.data() : "", static_cast<int>(s.size()),
                             SQLITE_STATIC);
  if (rc != SQLITE_OK) fail(db_, rc);
}

void Statement::bind_int(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK) fail(db_, rc);
}

void Statement::bind_double(int i, double v) {
  int rc = sqlite3_bind_double(stmt_, i, v);
  if (rc != SQLITE_OK) fail(db_, rc);
}

void Statement::bind_null(int i) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK) fail(db_, rc);
}

void Statement::bind_all(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) bind(static_cast<int>(i + 1), args[i]);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const {
  return sqlite3_column_count(stmt_);
}

bool Statement::column_null(int i) const {
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

std::int64_t Statement::column_int(int i) const {
  return sqlite3_column_int64(stmt_, i);
}

double Statement::column_double(int i) const {
  return sqlite3_column_double(stmt_, i);
}

std::string_view Statement::column_text(int i) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))};
}

Row Statement::row() const {
  Row r = Json::object();
  int n = columns();
  for (int i = 0; i < n; ++i) {
    Json v;
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        v = column_int(i);
        break;
      case SQLITE_FLOAT:
        v = column_double(i);
        break;
      case SQLITE_NULL:
        break;
      default:
        v = std::string(column_text(i));
    }
    r[sqlite3_column_name(stmt_, i)] = std::move(v);
  }
  return r;
}

// ---- Connection

Connection::Connection(const std::string& path) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(code, msg + ": " + path);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 30000);
  sqlite3_create_function_v2(db_, "folder_of", 1,
                             SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             sql_folder_of, nullptr, nullptr, nullptr);
  // However a transaction ends in a rollback, what follows counts as another transaction.
  sqlite3_rollback_hook(
      db_, [](void* self) { ++static_cast<Connection*>(self)->transactions_; }, this);
}

Connection::~Connection() {
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

Statement& Connection::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return *it->second;
  auto stmt = std::make_unique<Statement>(db_, sql);
  return *cache_.emplace(std::string(sql), std::move(stmt)).first->second;
}

template <class F>
auto Connection::with_statement(std::string_view sql, F&& use) {
  constexpr size_t kCacheMax = 200;
  if (cache_.size() < kCacheMax || cache_.contains(sql)) return use(cached(sql));
  Statement once(db_, sql);
  return use(once);
}

bool Connection::changes_data(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    if (is_space(sql[i])) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      auto nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i++])));
  return word == "insert" || word == "update" || word == "delete" || word == "replace";
}

void Connection::begin_for_write() {
  if (sqlite3_get_autocommit(db_)) {
    Statement& begin = cached("BEGIN");
    ResetOnExit r{begin};
    begin.step();
    ++transactions_;
  }
}

std::int64_t Connection::total_changes() const {
  return sqlite3_total_changes64(db_);
}

bool Connection::in_transaction() const {
  return !sqlite3_get_autocommit(db_);
}

void Connection::commit() {
  if (!in_transaction()) return;
  Statement& c = cached("COMMIT");
  ResetOnExit r{c};
  c.step();
}

ExecResult Connection::exec(std::string_view sql, const Args& args) {
  if (changes_data(sql)) begin_for_write();
  return with_statement(sql, [&](Statement& s) {
    ResetOnExit r{s};
    s.bind_all(args);
    auto before = sqlite3_total_changes64(db_);
    while (s.step()) {
    }
    return ExecResult{sqlite3_last_insert_rowid(db_), sqlite3_total_changes64(db_) - before};
  });
}

std::vector<Row> Connection::query(std::string_view sql, const Args& args) {
  if (changes_data(sql)) begin_for_write();
  return with_statement(sql, [&](Statement& s) {
    ResetOnExit r{s};
    s.bind_all(args);
    std::vector<Row> rows;
    while (s.step()) rows.push_back(s.row());
    return rows;
  });
}

std::optional<Row> Connection::query_one(std::string_view sql, const Args& args) {
  if (changes_data(sql)) begin_for_write();
  return with_statement(sql, [&](Statement& s) -> std::optional<Row> {
    ResetOnExit r{s};
    s.bind_all(args);
    if (!s.step()) return std::nullopt;
    return s.row();
  });
}

void Connection::exec_script(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DbError(sqlite3_extended_errcode(db_), msg);
  }
}

// ---- DB: primitives

DB::DB(const std::string& path) : conn_(path), clock_([] { return now_iso(); }) {
  std::lock_guard g(lock_);
  // A script runs outside the implicit transaction, so first commit whatever is pending.
  conn_.commit();
  // A larger page cache keeps the catalogue's indexes in memory while a first index writes
  // hundreds of thousands of rows.
  conn_.exec_script("PRAGMA journal_mode=WAL; PRAGMA cache_size=-65536;");
  conn_.exec_script(kCreateScript);
  if (conn_.query_one("SELECT 1 FROM pragma_table_info('files') WHERE name = 'folder'"))
    conn_.exec_script(kFolderIndex);
  conn_.commit();
}

DB::~DB() {
  try {
    std::lock_guard g(lock_);
    conn_.commit();
  } catch (const std::exception&) {
    // Nothing to report to: the connection closes either way.
  }
}

void DB::set_clock(std::function<std::string()> clock) {
  std::lock_guard g(lock_);
  clock_ = std::move(clock);
}

std::string DB::now() {
  std::lock_guard g(lock_);
  return clock_();
}

void DB::upgrade() {
  std::lock_guard g(lock_);
  if (!conn_.query_one("SELECT 1 FROM pragma_table_info('files') WHERE name = 'folder'")) {
    conn_.exec("ALTER TABLE files ADD COLUMN folder TEXT");
    conn_.exec("UPDATE files SET folder = folder_of(path)");
  }
  conn_.exec(kFolderIndex);
  conn_.exec("DELETE FROM outbox WHERE tbl IN ('files', 'files_del')");
  conn_.commit();
}

std::vector<Row> DB::q(std::string_view sql, const Args& args) {
  std::lock_guard g(lock_);
  return conn_.query(sql, args);
}

std::optional<Row> DB::one(std::string_view sql, const Args& args) {
  std::lock_guard g(lock_);
  return conn_.query_one(sql, args);
}

ExecResult DB::x(std::string_view sql, const Args& args) {
  std::lock_guard g(lock_);
  auto r = conn_.exec(sql, args);
  conn_.commit();
  return r;
}

void DB::commit() {
  std::lock_guard g(lock_);
  conn_.commit();
}

// ---- Outbox

void DB::enqueue(std::string_view tbl, std::string_view key, const Json& payload, bool commit) {
  std::string text = payload_text(payload);
  std::lock_guard g(lock_);
  // REPLACE deletes the older item and inserts anew, so the item gets a new, larger id.
  conn_.exec("INSERT OR REPLACE INTO outbox (tbl, key, payload) VALUES (?, ?, ?)",
             {tbl, key, text});
  if (commit) conn_.commit();
}

// ---- Drives

void DB::upsert_drive(const DriveRecord& d) {
  {
    std::lock_guard g(lock_);
    if (conn_.query_one("SELECT 1 FROM drives WHERE id = ?", {d.id})) {
      conn_.exec(
          "UPDATE drives SET volume_uuid = ?, volume_name = ?, kind = ?, filesystem = ?, "
          "total_bytes = ?, free_bytes = ?, mounted = ?, mount_point = ?, last_seen = ? "
          "WHERE id = ?",
          {d.volume_uuid, d.volume_name, d.kind, d.filesystem, d.total_bytes, d.free_bytes,
           d.mounted, d.mount_point, d.last_seen, d.id});
    } else {
      conn_.exec(
          "INSERT INTO drives (id, volume_uuid, volume_name, kind, filesystem, total_bytes, "
          "free_bytes, mounted, mount_point, last_seen, first_seen) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {d.id, d.volume_uuid, d.volume_name, d.kind, d.filesystem, d.total_bytes, d.free_bytes,
           d.mounted, d.mount_point, d.last_seen, clock_()});
    }
    conn_.commit();
  }
  push_drive(d.id);
}

void DB::push_drive(std::string_view drive_id, const std::optional<std::string>& machine_id) {
  std::lock_guard g(lock_);
  auto row = conn_.query_one(
      "SELECT id, volume_uuid, volume_name, kind, filesystem, total_bytes, free_bytes, "
      "file_count, used_bytes, last_seen, last_indexed, mounted FROM drives WHERE id = ?",
      {drive_id});
  if (!row || (*row)["kind"] == "card") return;
  Json p = Json::object();
  for (const char* k : {"id", "volume_uuid", "volume_name", "kind", "filesystem", "total_bytes",
                        "free_bytes", "file_count", "used_bytes", "last_seen", "last_indexed"})
    p[k] = (*row)[k];
  bool mounted = truthy((*row)["mounted"]);
  p["mounted"] = mounted;
  p["mounted_on"] = mounted && machine_id ? Json(*machine_id) : Json(nullptr);
  enqueue("drives", drive_id, p);
}

void DB::refresh_drive_totals(std::string_view drive_id) {
  std::lock_guard g(lock_);
  conn_.exec(
      "UPDATE drives SET "
      "file_count = (SELECT COUNT(*) FROM files WHERE drive_id = ?1 AND present = 1), "
      "used_bytes = (SELECT COALESCE(SUM(size), 0) FROM files WHERE drive_id = ?1 AND present = 1) "
      "WHERE id = ?1",
      {drive_id});
  conn_.commit();
}

// ---- Files

void DB::put_file(std::string_view drive_id, std::string_view path, std::int64_t size,
                  std::optional<double> mtime, bool commit) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view folder = folder_of(path);
  auto dot = name.rfind('.');
  std::string ext =
      dot == std::string_view::npos ? std::string() : unicode_lower(name.substr(dot + 1));

  std::lock_guard g(lock_);
  std::string now = clock_();
  conn_.begin_for_write();
  {
    Statement& s = conn_.cached(
        "INSERT INTO files (drive_id, path, name, ext, size, mtime, present, updated_at, folder) "
        "VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?) "
        "ON CONFLICT (drive_id, path) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, "
        "present = 1, updated_at = excluded.updated_at, folder = excluded.folder");
    ResetOnExit r{s};
    s.bind_text(1, drive_id);
    s.bind_text(2, path);
    s.bind_text(3, name);
    s.bind_text(4, ext);
    s.bind_int(5, size);
    if (mtime)
      s.bind_double(6, *mtime);
    else
      s.bind_null(6);
    s.bind_text(7, now);
    s.bind_text(8, folder);
    s.step();
  }
  // Our own insert is the one change since the last mark; anything else (a rollback begins a
  // new transaction) may have removed it.
  if (marked_.transaction != conn_.transaction_number() ||
      marked_.changes + 1 != conn_.total_changes() || marked_.folder != folder ||
      marked_.drive_id != drive_id) {
    mark_dirty(drive_id, folder);
    marked_.drive_id = drive_id;
    marked_.folder = folder;
    marked_.transaction = conn_.transaction_number();
  }
  marked_.changes = conn_.total_changes();
  if (commit) conn_.commit();
}

void DB::mark_dirty(std::string_view drive_id, std::string_view folder) {
  std::lock_guard g(lock_);
  conn_.begin_for_write();
  Statement& s = conn_.cached("INSERT OR IGNORE INTO cloud_dirty (drive_id, folder) VALUES (?, ?)");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  s.bind_text(2, folder);
  s.step();
}

bool DB::remove_file(std::string_view drive_id, std::string_view path, bool commit) {
  std::lock_guard g(lock_);
  std::string folder;
  {
    Statement& s =
        conn_.cached("SELECT folder FROM files WHERE drive_id = ? AND path = ? AND present = 1");
    ResetOnExit r{s};
    s.bind_text(1, drive_id);
    s.bind_text(2, path);
    if (!s.step()) return false;
    folder = s.column_text(0);  // null reads as "", the root
  }
  std::string now = clock_();
  conn_.begin_for_write();
  {
    Statement& s = conn_.cached(
        "UPDATE files SET present = 0, updated_at = ? WHERE drive_id = ? AND path = ?");
    ResetOnExit r{s};
    s.bind_text(1, now);
    s.bind_text(2, drive_id);
    s.bind_text(3, path);
    s.step();
  }
  mark_dirty(drive_id, folder);
  if (commit) conn_.commit();
  return true;
}

KnownMap DB::known_files(std::string_view drive_id) {
  KnownMap known;
  std::lock_guard g(lock_);
  {
    // The last recount sizes the map up front: rehashing a million entries as it grows costs
    // about a third of the read.
    Statement& hint = conn_.cached("SELECT file_count FROM drives WHERE id = ?");
    ResetOnExit r{hint};
    hint.bind_text(1, drive_id);
    if (hint.step() && hint.column_int(0) > 0)
      known.reserve(static_cast<size_t>(hint.column_int(0)));
  }
  Statement& s =
      conn_.cached("SELECT path, size, mtime FROM files WHERE drive_id = ? AND present = 1");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  while (s.step()) {
    std::optional<double> mtime;
    if (!s.column_null(2)) mtime = s.column_double(2);
    known.emplace(std::string(s.column_text(0)), std::make_pair(s.column_int(1), mtime));
  }
  return known;
}

// ---- Events

std::int64_t DB::event(std::string_view kind, std::string_view message,
                       const std::optional<std::string>& drive_id,
                       std::optional<std::int64_t> bytes, std::optional<std::int64_t> count,
                       const std::optional<std::string>& machine_name) {
  std::lock_guard g(lock_);
  std::string at = clock_();
  // The entry and its outbox item go in one commit, so a crash cannot keep one without the other.
  auto r = conn_.exec(
      "INSERT INTO events (at, drive_id, kind, message, bytes, count) VALUES (?, ?, ?, ?, ?, ?)",
      {at, drive_id, kind, message, bytes, count});
  Json p = Json::object();
  p["at"] = at;
  p["drive_id"] = drive_id ? Json(*drive_id) : Json(nullptr);
  p["kind"] = std::string(kind);
  p["message"] = std::string(message);
  p["bytes"] = bytes ? Json(*bytes) : Json(nullptr);
  p["count"] = count ? Json(*count) : Json(nullptr);
  p["machine_name"] = machine_name ? Json(*machine_name) : Json(nullptr);
  enqueue("events", "e" + std::to_string(r.last_id), p);
  return r.last_id;
}

// ---- Jobs

void DB::save_job(JobRecord& job, const std::optional<std::string>& machine_id,
                  const std::optional<std::string>& machine_name) {
  std::lock_guard g(lock_);
  job.updated_at = clock_();
  Json payload = job.to_json();
  payload["machine_id"] = machine_id ? Json(*machine_id) : Json(nullptr);
  payload["machine_name"] = machine_name ? Json(*machine_name) : Json(nullptr);
  conn_.exec(
      "INSERT OR REPLACE INTO copy_jobs (id, mode, title, operator, source_path, source_drive, "
      "dest_paths, dest_drives, total_files, done_files, total_bytes, done_bytes, speed_bps, "
      "current_file, status, verified, error, started_at, finished_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {job.id,
       job.mode,
       job.title,
       job.operator_name,
       job.source_path,
       job.source_drive,
       payload_text(text_list(job.dest_paths)),
       payload_text(text_list(job.dest_drives)),
       job.total_files,
       job.done_files,
       job.total_bytes,
       job.done_bytes,
       job.speed_bps,
       job.current_file,
       job.status,
       job.verified,
       job.error,
       job.started_at,
       job.finished_at,
       job.updated_at});
  enqueue("copy_jobs", job.id, payload, false);
  conn_.commit();
}

std::vector<JobRecord> DB::jobs(int limit) {
  auto rows = q("SELECT * FROM copy_jobs ORDER BY started_at DESC LIMIT ?", {limit});
  std::vector<JobRecord> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    row["dest_paths"] = text_list(parse_list(row["dest_paths"]));
    row["dest_drives"] = text_list(parse_list(row["dest_drives"]));
    out.push_back(JobRecord::from_json(row));
  }
  return out;
}

}  // namespace orrery
