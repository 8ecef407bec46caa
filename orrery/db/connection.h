// SQLite underneath the catalogue: the error type, SQL values and rows, prepared statements and
// one connection with its statement cache. None of it is thread-safe on its own; the DB guards
// its connection with its own locks. Tests and tools open a Connection of their own to look at a
// catalogue file from outside.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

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

// A prepared statement, owned; finalized with the object.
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

// Resets a cached statement however its user's scope ends, so no read stays open.
struct ResetOnExit {
  Statement& s;
  ~ResetOnExit() { s.reset(); }
};

// One connection with its statement cache. Statements run as they are: outside a transaction
// begun with `begin`, each one commits on its own (SQLite's autocommit).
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
  // Runs a script of several statements as it is.
  void exec_script(const std::string& sql);

  // Begins a write transaction, taking the database's write lock at once ("BEGIN IMMEDIATE"),
  // so that a unit never fails half-way for want of it.
  void begin();
  // Commits the open transaction, if any.
  void commit();
  // Rolls the open transaction back, if SQLite has not already done so.
  void rollback();
  bool in_transaction() const;
  // Counts the transactions begun and those rolled back: equal numbers mean the same
  // transaction.
  std::uint64_t transaction_number() const { return transactions_; }
  // Rows changed on this connection so far, by any statement.
  std::int64_t total_changes() const;

 private:
  sqlite3* db_ = nullptr;
  // Runs `use` on the cached statement for `sql`, or on a statement of its own once the cache
  // is full (callers that build texts must not grow it without bound, nor evict a statement
  // that is still being stepped).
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

// Builds an outbox payload's text: strings cleaned to valid UTF-8, then the compact ASCII form.
std::string payload_text(const Json& payload);

}  // namespace orrery
