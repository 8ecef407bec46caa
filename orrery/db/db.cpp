// The DB's core: opening, the writer's turn and write units, the clock, the upgrade, and the raw
// statements kept for tests and tools.
#include "orrery/db/db.h"

#include <exception>

#include "orrery/db/internal.h"
#include "orrery/util/time.h"

namespace orrery {

namespace db_detail {

// Text and blobs come back as strings, and any other type, numbers included, as empty.
std::optional<std::string> opt_text(const Statement& s, int col) {
  switch (sqlite3_column_type(s.get(), col)) {
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return std::string(s.column_text(col));
    default:
      return std::nullopt;
  }
}

// A real is truncated toward zero (2.9 gives 2), while text and blobs give empty rather than being
// parsed.
std::optional<std::int64_t> opt_int(const Statement& s, int col) {
  switch (sqlite3_column_type(s.get(), col)) {
    case SQLITE_INTEGER:
      return s.column_int(col);
    case SQLITE_FLOAT:
      return static_cast<std::int64_t>(s.column_double(col));
    default:
      return std::nullopt;
  }
}

std::optional<double> opt_real(const Statement& s, int col) {
  if (s.column_null(col)) return std::nullopt;
  return s.column_double(col);
}

// Null and empty strings, arrays and objects are false, and a number is true when non-zero.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

Json text_list(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// A stored JSON array of strings, read back. Non-text, unparsable text and non-arrays give an
// empty list, and non-string elements are skipped: '["a",1,"b"]' gives a, b.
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

JobRecord job_from_row(Row row) {
  // operator[] inserts null for a missing key, which parse_list turns into an empty list.
  row["dest_paths"] = text_list(parse_list(row["dest_paths"]));
  row["dest_drives"] = text_list(parse_list(row["dest_drives"]));
  return JobRecord::from_json(row);
}

}  // namespace db_detail

using namespace db_detail;

// ---- The writer's turn

void WriterTurn::acquire() {
  // A ticket lock. Each caller draws next_ and waits until serving_ reaches it, so turns go in
  // asking order. waiting_ counts only callers that had to wait, and relaxed order suffices
  // because others_waiting only reads it as a hint.
  MutexLock l(mu_);
  const std::uint64_t ticket = next_++;
  if (serving_ != ticket) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    while (serving_ != ticket) turn_cv_.wait(l);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void WriterTurn::release() {
  // The owner is cleared before serving_ advances, so held_here is false here once another thread
  // can hold the turn. notify_all wakes every waiter, because each one checks its own ticket.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  MutexLock l(mu_);
  ++serving_;
  turn_cv_.notify_all();
}

// ---- Write units. The analysis cannot follow a lock held by an object that a function returns,
// hence the unchecked bodies; DB's own operations assert the turn where they rely on it.

WriteUnit::WriteUnit(DB& db) NO_THREAD_SAFETY_ANALYSIS : db_(&db),
                                                         outer_(!db.turn_.held_here()),
                                                         exceptions_(std::uncaught_exceptions()) {
  // A thread that already holds the turn joins its unit instead of beginning another. exceptions_
  // lets the destructor tell whether an exception is passing through.
  if (outer_) db.begin_unit();
}

WriteUnit::WriteUnit(WriteUnit&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      outer_(other.outer_),
      exceptions_(other.exceptions_) {}

WriteUnit::~WriteUnit() noexcept(false) NO_THREAD_SAFETY_ANALYSIS {
  DB* db = std::exchange(db_, nullptr);
  if (!db) return;
  // A joined unit left by an exception only marks the outer unit spoiled. The outer unit commits,
  // or rolls back when failing.
  const bool failing = std::uncaught_exceptions() > exceptions_;
  if (!outer_) {
    if (failing) db->spoiled_ = true;
    return;
  }
  db->end_unit(!failing);
}

void WriteUnit::commit() NO_THREAD_SAFETY_ANALYSIS {
  DB* db = std::exchange(db_, nullptr);
  if (db && outer_) db->end_unit(true);
}

// end_unit gives the turn back, and begin_unit then draws a new ticket behind any waiting writers.
// db_ stays null if either step throws, so the unit counts as ended.
void WriteUnit::checkpoint() NO_THREAD_SAFETY_ANALYSIS {
  if (!db_ || !outer_) return;
  DB* db = std::exchange(db_, nullptr);
  db->end_unit(true);
  db->begin_unit();
  db_ = db;
}

bool WriteUnit::others_waiting() const {
  return db_ && db_->turn_.others_waiting();
}

// ---- DB

DB::DB(const std::string& path)
    : conn_(path),
      path_(path),
      shared_file_(!path.empty() && path != ":memory:" && path.rfind("file::memory:", 0) != 0),
      clock_([] { return now_iso(); }) {
  {
    MutexLock c(conn_mu_);
    sqlite3_update_hook(conn_.get(), &DB::on_row_change, this);
    // A larger page cache keeps the catalogue's indexes in memory while a first index writes
    // hundreds of thousands of rows. The journal mode cannot change inside a transaction.
    conn_.exec_script("PRAGMA journal_mode=WAL; PRAGMA cache_size=-65536;");
  }
  // The tables are created inside one unit, so they appear together or not at all. The folder
  // index is made here only when `files` already has its folder column; otherwise upgrade adds
  // both.
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec_script(kCreateScript);
  add_copy_item_columns(conn_);
  if (conn_.query_one("SELECT 1 FROM pragma_table_info('files') WHERE name = 'folder'"))
    conn_.exec_script(kFolderIndex);
}

WriteUnit DB::write() {
  return WriteUnit(*this);
}

WriteUnit DB::own_unit() NO_THREAD_SAFETY_ANALYSIS {
  return WriteUnit(*this);
}

// If BEGIN fails, the turn is given back before rethrowing, so no writer waits forever.
void DB::begin_unit() {
  turn_.acquire();
  try {
    MutexLock c(conn_mu_);
    conn_.begin();
  } catch (...) {
    turn_.release();
    throw;
  }
  spoiled_ = false;
}

void DB::end_unit(bool commit) {
  const bool spoiled = std::exchange(spoiled_, false);
  std::exception_ptr failure;
  {
    MutexLock c(conn_mu_);
    // The index takes the unit's rows before COMMIT makes them visible, so a search never misses a
    // committed row.
    if (commit && !spoiled) {
      index_touched();
      try {
        conn_.commit();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (commit && spoiled) {
      failure = std::make_exception_ptr(
          DbError(SQLITE_ABORT, "the write was undone: a step inside it failed"));
    }
    touched_.clear();
    if (!commit || spoiled || failure) {
      try {
        conn_.rollback();
      } catch (...) {
        // The transaction is gone either way once the connection is closed; nothing better to do.
      }
    }
  }
  // The turn is released only after the connection lock is dropped, and any failure is rethrown
  // afterwards.
  turn_.release();
  if (failure) std::rethrow_exception(failure);
}

void DB::set_clock(std::function<std::string()> clock) {
  MutexLock l(clock_mu_);
  clock_ = std::move(clock);
}

std::string DB::now() const {
  MutexLock l(clock_mu_);
  return clock_();
}

void DB::upgrade() {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  // An older database gets the folder column, filled by the folder_of SQL function. The outbox's
  // queued file items are then deleted, all in one unit.
  if (!conn_.query_one("SELECT 1 FROM pragma_table_info('files') WHERE name = 'folder'")) {
    conn_.exec("ALTER TABLE files ADD COLUMN folder TEXT");
    conn_.exec("UPDATE files SET folder = folder_of(path)");
  }
  conn_.exec(kFolderIndex);
  conn_.exec(kChecksTable);
  conn_.exec("DROP INDEX IF EXISTS files_name");
  conn_.exec("DELETE FROM outbox WHERE tbl IN ('files', 'files_del')");
}

std::vector<Row> DB::q(std::string_view sql, const Args& args) const {
  return reader()->query(sql, args);
}

std::optional<Row> DB::one(std::string_view sql, const Args& args) const {
  return reader()->query_one(sql, args);
}

// own_unit joins the caller's unit when this thread holds one.
ExecResult DB::x(std::string_view sql, const Args& args) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  return conn_.exec(sql, args);
}

bool DB::in_transaction() const {
  MutexLock c(conn_mu_);
  return conn_.in_transaction();
}

}  // namespace orrery

namespace orrery {

// ---- Read connections

DB::Reader::Reader(const DB& db) NO_THREAD_SAFETY_ANALYSIS : db_(db) {
  // An in-memory catalogue, or the thread holding the turn, reads on the writers' connection with
  // conn_mu_ locked until the Reader ends. Other reads reuse an idle read connection or open one.
  if (!db.shared_file_ || db.turn_.held_here()) {
    db.conn_mu_.lock();
    conn_ = &db.conn_;
    return;
  }
  {
    MutexLock l(db.readers_mu_);
    if (!db.readers_.empty()) {
      leased_ = std::move(db.readers_.back());
      db.readers_.pop_back();
    }
  }
  if (!leased_) leased_ = std::make_unique<Connection>(db.path_);
  conn_ = leased_.get();
}

DB::Reader::~Reader() NO_THREAD_SAFETY_ANALYSIS {
  if (!leased_) {
    db_.conn_mu_.unlock();
    return;
  }
  // A read that failed half-way may have left its transaction open.
  try {
    if (leased_->in_transaction()) leased_->rollback();
  } catch (...) {
    return;  // the connection goes with the lease
  }
  // At most 8 idle read connections are kept; a lease beyond that closes with leased_.
  constexpr std::size_t kIdleMax = 8;
  MutexLock l(db_.readers_mu_);
  if (db_.readers_.size() < kIdleMax) db_.readers_.push_back(std::move(leased_));
}

}  // namespace orrery
