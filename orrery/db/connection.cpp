/*
 * Wraps the SQLite C API for the catalogue. Failures become DbError exceptions, with a kind chosen
 * from the primary result code. Values bind to prepared Statements, and result columns come back
 * as JSON Rows. A Connection opens the file, registers the folder_of SQL function and a rollback
 * hook, and keeps prepared Statements cached by their text. exec, query and query_one fetch a
 * statement through with_statement, bind the arguments, step it and leave it reset through
 * ResetOnExit. begin, commit and rollback run cached statements, and a counter rises on each begin
 * and each rollback.
 */
#include "orrery/db/connection.h"

#include "orrery/db/internal.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

// The class names callers show in "{kind}: {message}", after SQLite's primary result codes.
const char* error_kind(int code) {
  // The low byte of an extended code is its primary code, so every extended constraint code maps
  // like SQLITE_CONSTRAINT. Codes not listed, busy and locked among them, give "OperationalError".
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
  // With a handle, its extended code and message describe the latest failure on it. Without one
  // only rc is known, so SQLite's generic text for rc is used.
  int code = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(code, msg ? msg : "unknown database error");
}

// The body of the SQL function folder_of(path). NULL stays NULL, and any other value is read as
// text whose length comes from sqlite3_value_bytes rather than a terminator.
void sql_folder_of(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string_view path(text ? text : "", static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  // The result is passed with SQLITE_TRANSIENT, so SQLite copies it before `folder` goes out of
  // scope.
  auto folder = db_detail::folder_of(path);
  // A null pointer would give NULL; the root is "".
  sqlite3_result_text(ctx, folder.empty() ? "" : folder.data(), static_cast<int>(folder.size()),
                      SQLITE_TRANSIENT);
}

// Rebuilds a JSON value recursively. Each string and object key that is not valid UTF-8 is
// replaced by clean_utf8's output, while valid strings, numbers, booleans and null are returned
// unchanged.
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

}  // namespace

// The kind comes from error_kind's mapping, and the full extended code is kept in `code`.
DbError::DbError(int code, const std::string& message)
    : KindedError(error_kind(code), message), code(code) {}

// A JSON integer is read as int64 and any other number as double. Arrays and objects go through
// payload_text, so their strings are cleaned to UTF-8 before being stored as text.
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
  // The explicit length lets `sql` be a view with no terminator. Only the first statement of the
  // text is prepared; the tail is not reported back.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Moving leaves `other` with a null handle, so its destructor finalizes nothing.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

// The string alternative reaches bind_text as a view of the Value's own string, which
// SQLITE_STATIC does not copy.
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
  // SQLite numbers parameters from 1: args[0] binds ?1 and args[2] binds ?3.
  for (size_t i = 0; i < args.size(); ++i) bind(static_cast<int>(i + 1), args[i]);
}

// Any other result, such as SQLITE_BUSY after the busy time-out, throws through fail. fail is
// noreturn, so no value follows it.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Clearing after the reset makes the next run of a cached statement start with every parameter
  // NULL.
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

// A NULL column gives an empty view. The view points into SQLite's buffer and lasts only until the
// next step, reset or conversion of that column.
std::string_view Statement::column_text(int i) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))};
}

// Integers and reals keep their JSON types, and NULL leaves `v` as JSON null. Text and blobs both
// become strings of their bytes. When two columns share a name, the later one overwrites the key.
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
  // A failed open may still allocate a handle, which carries the message and must be closed;
  // close_v2 does nothing on a null handle.
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(code, msg + ": " + path);
  }
  // Extended codes reach DbError, and a locked database is retried for up to 30000 ms before
  // SQLITE_BUSY. SQLITE_DETERMINISTIC allows folder_of in index expressions.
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
  // Cached statements are finalized first, because close_v2 would otherwise defer closing the
  // handle until they were.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

// TextHash with equal_to<> finds a view without building a string, and only a miss copies the
// text. The map holds unique_ptrs, so a returned reference survives rehashing.
Statement& Connection::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return *it->second;
  auto stmt = std::make_unique<Statement>(db_, sql);
  return *cache_.emplace(std::string(sql), std::move(stmt)).first->second;
}

template <class F>
auto Connection::with_statement(std::string_view sql, F&& use) {
  constexpr size_t kCacheMax = 200;
  // Once 200 texts are cached, a new text is prepared for this call only and finalized when `once`
  // leaves scope. Texts already cached keep their statement.
  if (cache_.size() < kCacheMax || cache_.contains(sql)) return use(cached(sql));
  Statement once(db_, sql);
  return use(once);
}

void Connection::begin() {
  // The write lock is taken now, waiting up to the busy time-out. If step throws, transactions_ is
  // not counted, and ResetOnExit still resets the statement.
  Statement& begin = cached("BEGIN IMMEDIATE");
  ResetOnExit r{begin};
  begin.step();
  ++transactions_;
}

std::int64_t Connection::total_changes() const {
  return sqlite3_total_changes64(db_);
}

bool Connection::in_transaction() const {
  return !sqlite3_get_autocommit(db_);
}

void Connection::commit() {
  // Nothing to commit when SQLite already ended the transaction itself.
  if (!in_transaction()) return;
  Statement& c = cached("COMMIT");
  ResetOnExit r{c};
  c.step();
}

void Connection::rollback() {
  // Some failures (a full disk, an I/O error) end the transaction by themselves.
  if (!in_transaction()) return;
  Statement& r = cached("ROLLBACK");
  ResetOnExit reset{r};
  r.step();
}

// `changes` is the difference in total_changes across this run. last_id is connection-wide, so
// after a non-INSERT it is the id of an earlier insert.
ExecResult Connection::exec(std::string_view sql, const Args& args) {
  return with_statement(sql, [&](Statement& s) {
    ResetOnExit r{s};
    s.bind_all(args);
    auto before = sqlite3_total_changes64(db_);
    while (s.step()) {
    }
    return ExecResult{sqlite3_last_insert_rowid(db_), sqlite3_total_changes64(db_) - before};
  });
}

// Every row is copied into the vector before ResetOnExit ends the read.
std::vector<Row> Connection::query(std::string_view sql, const Args& args) {
  return with_statement(sql, [&](Statement& s) {
    ResetOnExit r{s};
    s.bind_all(args);
    std::vector<Row> rows;
    while (s.step()) rows.push_back(s.row());
    return rows;
  });
}

std::optional<Row> Connection::query_one(std::string_view sql, const Args& args) {
  return with_statement(sql, [&](Statement& s) -> std::optional<Row> {
    ResetOnExit r{s};
    s.bind_all(args);
    // Only the first row is read; the reset then ends the statement.
    if (!s.step()) return std::nullopt;
    return s.row();
  });
}

// sqlite3_exec runs each statement in turn and stops at the first failure. Statements that already
// ran stay applied unless a transaction is open. SQLite's message is copied into msg before
// sqlite3_free releases it.
void Connection::exec_script(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DbError(sqlite3_extended_errcode(db_), msg);
  }
}

}  // namespace orrery
