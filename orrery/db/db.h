// The local catalogue: one SQLite connection per process, shared by every thread through one DB
// object. Every operation takes the re-entrant `lock()` for its statements and its commit, so any
// thread may call any operation. Writes open one implicit transaction that stays open until the
// next commit by anyone (a commit by one thread commits every thread's pending writes); nothing
// is ever rolled back. The DB owns the connection and its cached statements.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orrery/db/records.h"
#include "orrery/util/errors.h"
#include "orrery/util/json.h"

namespace orrery {

// A failed SQLite call. `kind` is the short name of the failure's class ("OperationalError" for
// a locked or unreadable database, "IntegrityError" for a broken constraint, ...); `code` is
// SQLite's extended result code.
struct DbError : KindedError {
  DbError(int code, const std::string& message);
  int code;
};

// One SQL argument: null, integer, real or text. Builds implicitly from the usual C++ values,
// optionals (null when empty) and JSON scalars (so a value read from a Row can be passed back).
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T i)
      : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}
  // Null, booleans, numbers and strings as themselves; arrays and objects as their JSON text.
  Value(const Json& j);

  const Variant& get() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }

 private:
  Variant v_;
};

using Args = std::vector<Value>;

// One result row: column name → value (null, integer, real or text), in the query's column
// order. Text comes back byte for byte as stored, which may be ill-formed UTF-8 for file names
// (clean it before dumping). Read with `at`/`value` on a const row: `operator[]` needs the key.
using Row = Json;

// What a data-changing statement did.
struct ExecResult {
  std::int64_t last_id = 0;  // the connection's last inserted row id (meaningful after an INSERT)
  std::int64_t changes = 0;  // rows inserted, changed or deleted by this statement
};

// A prepared statement. Not thread-safe: use it under the DB's lock.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  // Binds 1-based parameter i. Text is not copied: it must outlive the statement's run.
  void bind(int i, const Value& v);
  void bind_text(int i, std::string_view s);
  void bind_int(int i, std::int64_t v);
  void bind_double(int i, double v);
  void bind_null(int i);
  void bind_all(const Args& args);
  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Ready for the next run: resets and clears bindings.
  void reset();

  int columns() const;
  bool column_null(int i) const;
  std::int64_t column_int(int i) const;
  double column_double(int i) const;
  std::string_view column_text(int i) const;
  // The current row as a Row.
  Row row() const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection with its statement cache. Not thread-safe on its own: the DB's lock guards it.
// `exec` follows the implicit transaction rule: a statement whose first keyword is INSERT,
// UPDATE, DELETE or REPLACE first opens a transaction ("BEGIN") when none is open; nothing else
// does (queries, DDL and pragmas run in whatever state the connection is in).
class Connection {
 public:
  // Opens (creating when needed) for use from every thread, with a 30 s busy time-out.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }

  // A cached prepared statement for `sql` (reset, no bindings), valid for the connection's
  // life. For texts fixed in code: every distinct text stays cached.
  Statement& cached(std::string_view sql);

  // One statement each (a text with several runs only the first; see exec_script). Rows are
  // fetched completely before returning.
  ExecResult exec(std::string_view sql, const Args& args = {});
  std::vector<Row> query(std::string_view sql, const Args& args = {});
  std::optional<Row> query_one(std::string_view sql, const Args& args = {});
  // Runs a script of several statements as it is (no implicit transaction).
  void exec_script(const std::string& sql);

  // Opens the implicit transaction when none is open (for callers that step cached statements).
  void begin_for_write();
  bool in_transaction() const;
  // Counts the transactions begun by begin_for_write and those rolled back: equal numbers mean
  // the same transaction.
  std::uint64_t transaction_number() const { return transactions_; }
  // Rows changed on this connection so far, by any statement.
  std::int64_t total_changes() const;
  // Commits the open transaction, if any.
  void commit();

  // True when `sql`'s first keyword (after white space and comments) is INSERT, UPDATE, DELETE
  // or REPLACE.
  static bool changes_data(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
  // Runs `use` on the cached statement for `sql`, or on a statement of its own once the cache
  // is full (callers that build texts must not grow it without bound, nor evict a statement
  // that an outer, re-entrant caller is still stepping).
  template <class F>
  auto with_statement(std::string_view sql, F&& use);

  // Looked up by the text without copying it: put_file runs a million times in an index.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
  std::uint64_t transactions_ = 0;
};

// path → (size, mtime) of a drive's present files.
using KnownMap = std::unordered_map<std::string, std::pair<std::int64_t, std::optional<double>>>;

class DB {
 public:
  // Opens the database file, sets WAL and creates every missing table and index.
  explicit DB(const std::string& path);
  // Commits what is pending: closing would otherwise roll it back.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Held across several statements that form one step; then use conn() and commit().
  std::recursive_mutex& lock() { return lock_; }
  Connection& conn() { return conn_; }

  // The clock for every timestamp the DB writes (now_iso by default). Tests set it first.
  void set_clock(std::function<std::string()> clock);
  std::string now();

  // The one-time changes for databases of earlier releases; idempotent. Run first at start-up.
  void upgrade();

  std::vector<Row> q(std::string_view sql, const Args& args = {});
  std::optional<Row> one(std::string_view sql, const Args& args = {});
  // Runs one statement and commits.
  ExecResult x(std::string_view sql, const Args& args = {});
  void commit();

  // Queues an outbox item, replacing (and moving behind the rest) any item with the same kind
  // and key. The payload is cleaned to valid UTF-8 and written in the compact ASCII form.
  void enqueue(std::string_view tbl, std::string_view key, const Json& payload, bool commit = true);

  // Stores the drive's row (first_seen = now for a new row; label, location, notes and the
  // totals stay) and queues it without a machine id.
  void upsert_drive(const DriveRecord& drive);
  // Queues the drive's payload; nothing for a card or an unknown id.
  void push_drive(std::string_view drive_id,
                  const std::optional<std::string>& machine_id = std::nullopt);
  // Recounts file_count and used_bytes from the present files; queues nothing.
  void refresh_drive_totals(std::string_view drive_id);

  // Records a file as present and marks its folder changed for the cloud.
  void put_file(std::string_view drive_id, std::string_view path, std::int64_t size,
                std::optional<double> mtime, bool commit = true);
  // Records a present file as gone; false (and nothing changed) when there is no present row.
  bool remove_file(std::string_view drive_id, std::string_view path, bool commit = true);
  // Marks a folder changed for the cloud (one row per folder), without a commit.
  void mark_dirty(std::string_view drive_id, std::string_view folder);
  // The drive's present files, read with one query.
  KnownMap known_files(std::string_view drive_id);
  // The same rows handed to `fn` one at a time (path, size, mtime or null), in the query's
  // order, under the lock: for callers that keep a million paths in a structure of their own.
  void each_known_file(std::string_view drive_id,
                       const std::function<void(std::string_view path, std::int64_t size,
                                                std::optional<double> mtime)>& fn);

  // Adds an activity-feed entry and queues it; returns its row id.
  std::int64_t event(std::string_view kind, std::string_view message,
                     const std::optional<std::string>& drive_id = std::nullopt,
                     std::optional<std::int64_t> bytes = std::nullopt,
                     std::optional<std::int64_t> count = std::nullopt,
                     const std::optional<std::string>& machine_name = std::nullopt);

  // Sets job.updated_at to now, stores the row and queues it, in one commit.
  void save_job(JobRecord& job, const std::optional<std::string>& machine_id = std::nullopt,
                const std::optional<std::string>& machine_name = std::nullopt);
  // The newest `limit` jobs by started_at, newest first.
  std::vector<JobRecord> jobs(int limit = 100);

  // The columns of a deletion record, in payload order (the table also has `id`).
  static constexpr std::array<const char*, 13> DEL_COLS = {
      "at",  "drive_id",   "folder",   "name",         "item",       "files",      "bytes",
      "how", "trash_path", "moved_to", "machine_name", "emptied_at", "restored_at"};

  // Stores a deletion record (keys of DEL_COLS; a given null stays null) and queues it.
  std::int64_t add_deletion(const Json& record);
  // Queues the record's current state again; nothing for an unknown id.
  void push_deletion(std::int64_t id);
  // The newest `limit` records by id, each with `drive_label` (null when the drive is gone).
  std::vector<Row> deletions(int limit = 300);

  // Present files whose name or path is LIKE %text%, newest mtime first, with their drive and
  // `copies` (drives holding a present file of the same name and size anywhere).
  std::vector<Row> search(std::string_view text, int limit = 300);
  // name → number of drives holding a present file of that name and size in this exact folder,
  // for each present file directly inside `folder` ("" for the root).
  std::map<std::string, std::int64_t> copies_in_folder(std::string_view drive_id,
                                                       std::string_view folder);

 private:
  std::recursive_mutex lock_;
  Connection conn_;
  std::function<std::string()> clock_;
  // The folder put_file marked last, in which transaction, and the connection's change count
  // after it: while no other write came between, the mark still stands and is not repeated.
  struct {
    std::string drive_id, folder;
    std::uint64_t transaction = 0;
    std::int64_t changes = -1;
  } marked_;
};

// Builds an outbox payload's text: strings cleaned to valid UTF-8, then the compact ASCII form.
std::string payload_text(const Json& payload);

}  // namespace orrery
