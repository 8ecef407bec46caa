// The cloud upload's reads and records: what one envelope takes from the outbox and the changed
// folders, what a push that went through clears, the set-aside items and the thumbnail queue.
#include "orrery/db/db.h"
#include "orrery/db/internal.h"

namespace orrery {
namespace {

// The set-aside table belongs to the upload and is made the first time it is needed.
constexpr const char* kStuckTable =
    "CREATE TABLE IF NOT EXISTS cloud_stuck (kind TEXT, a TEXT, b TEXT, info TEXT, "
    "payload TEXT, reason TEXT, at TEXT)";

// Reads the four columns in the order id, tbl, key, payload, which both outbox queries below
// select; a null key becomes an empty string, so callers cannot tell null from empty.
OutboxItem outbox_item(const Statement& s) {
  OutboxItem it;
  it.id = s.column_int(0);
  it.tbl = s.column_text(1);
  it.key = s.column_null(2) ? std::string() : std::string(s.column_text(2));
  it.payload = s.column_text(3);
  return it;
}

}  // namespace

// Returns up to limit items of one table, oldest id first; in SQLite a negative limit means no
// cap.
std::vector<OutboxItem> DB::outbox_items(std::string_view tbl, std::int64_t limit) const {
  std::vector<OutboxItem> out;
  auto conn = reader();
  Statement& s =
      conn->cached("SELECT id, tbl, key, payload FROM outbox WHERE tbl = ? ORDER BY id LIMIT ?");
  ResetOnExit r{s};
  s.bind_text(1, tbl);
  s.bind_int(2, limit);
  while (s.step()) out.push_back(outbox_item(s));
  return out;
}

// Takes the oldest item of any table, or nullopt when the outbox is empty.
std::optional<OutboxItem> DB::first_outbox_item() const {
  auto conn = reader();
  Statement& s = conn->cached("SELECT id, tbl, key, payload FROM outbox ORDER BY id LIMIT 1");
  ResetOnExit r{s};
  if (!s.step()) return std::nullopt;
  return outbox_item(s);
}

// With no ORDER BY, which rows come back and in what order is up to SQLite.
std::vector<std::pair<std::string, std::string>> DB::dirty_folders(std::int64_t limit) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto conn = reader();
  Statement& s = conn->cached("SELECT drive_id, folder FROM cloud_dirty LIMIT ?");
  ResetOnExit r{s};
  s.bind_int(1, limit);
  while (s.step()) out.emplace_back(s.column_text(0), s.column_text(1));
  return out;
}

std::int64_t DB::cloud_parts(std::string_view drive_id, std::string_view folder) const {
  auto conn = reader();
  Statement& s = conn->cached("SELECT parts FROM cloud_folders WHERE drive_id = ? AND folder = ?");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  s.bind_text(2, folder);
  // Gives 0 both when the folder has no row and when its parts is null.
  return s.step() && !s.column_null(0) ? s.column_int(0) : 0;
}

// Runs as one unit: it drops the sent outbox rows, then settles each completed folder's dirty mark
// and part count together.
void DB::finish_push(const std::vector<std::int64_t>& outbox_ids,
                     const std::vector<SentFolder>& completed) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  for (std::int64_t id : outbox_ids) conn_.exec("DELETE FROM outbox WHERE id = ?", {id});
  for (const SentFolder& f : completed) {
    // The same tally as the folder rows make: missing sizes and times count 0, times truncated.
    Statement& s = conn_.cached(
        f.folder.empty() ? "SELECT COUNT(*), COALESCE(SUM(COALESCE(size, 0)), 0), "
                           "COALESCE(MAX(COALESCE(CAST(mtime AS INTEGER), 0)), 0) FROM files "
                           "WHERE drive_id = ? AND present = 1 AND (folder = '' OR folder IS NULL)"
                         : "SELECT COUNT(*), COALESCE(SUM(COALESCE(size, 0)), 0), "
                           "COALESCE(MAX(COALESCE(CAST(mtime AS INTEGER), 0)), 0) FROM files "
                           "WHERE drive_id = ? AND present = 1 AND folder = ?");
    // The dirty mark is cleared only if the folder's count, bytes and newest time still equal what
    // was sent. For example, if 3 files were sent but 4 are present now, the folder stays dirty
    // and goes out again.
    bool same = false;
    {
      ResetOnExit r{s};
      s.bind_text(1, f.drive_id);
      // An empty folder uses the query with one placeholder, which matches both '' and null
      // folders.
      if (!f.folder.empty()) s.bind_text(2, f.folder);
      same = s.step() && s.column_int(0) == f.files && s.column_int(1) == f.bytes &&
             s.column_int(2) == f.newest;
    }
    if (same)
      conn_.exec("DELETE FROM cloud_dirty WHERE drive_id = ? AND folder = ?",
                 {f.drive_id, f.folder});
    // A positive count is recorded; zero or less removes the row, so cloud_parts then reads 0.
    if (f.parts > 0)
      conn_.exec("INSERT OR REPLACE INTO cloud_folders (drive_id, folder, parts) VALUES (?, ?, ?)",
                 {f.drive_id, f.folder, f.parts});
    else
      conn_.exec("DELETE FROM cloud_folders WHERE drive_id = ? AND folder = ?",
                 {f.drive_id, f.folder});
  }
}

// Copies the item into cloud_stuck as kind 'outbox' (id in a, tbl in b, key in info) and deletes
// it from the outbox in the same unit, so it is neither lost nor left in both places.
void DB::set_aside_outbox(const OutboxItem& item, std::string_view reason) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  // Creating the table before each use lets these calls run before anything else has made it.
  conn_.exec(kStuckTable);
  conn_.exec("INSERT INTO cloud_stuck VALUES ('outbox', ?, ?, ?, ?, ?, ?)",
             {std::to_string(item.id), item.tbl, item.key, item.payload, reason, now()});
  conn_.exec("DELETE FROM outbox WHERE id = ?", {item.id});
}

// Stores the folder as kind 'folder' (drive in a, folder in b, empty payload) and drops its dirty
// mark, so it is not picked up again until retried.
void DB::set_aside_folder(std::string_view drive_id, std::string_view folder, std::string_view info,
                          std::string_view reason) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec(kStuckTable);
  conn_.exec("INSERT INTO cloud_stuck VALUES ('folder', ?, ?, ?, '', ?, ?)",
             {drive_id, folder, info, reason, now()});
  conn_.exec("DELETE FROM cloud_dirty WHERE drive_id = ? AND folder = ?", {drive_id, folder});
}

// Puts every set-aside item back: folders are marked dirty again and outbox items are requeued
// from b and info. It returns how many were restored and then empties the table.
std::int64_t DB::retry_stuck() {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec(kStuckTable);
  std::int64_t n = 0;
  for (const Row& row : conn_.query("SELECT kind, a, b, info, payload FROM cloud_stuck")) {
    auto text = [&](const char* k) {
      // Non-string values such as null columns read as "".
      const Json& v = row.at(k);
      return v.is_string() ? v.get<std::string>() : std::string();
    };
    if (text("kind") == "folder") {
      mark_dirty_locked(text("a"), text("b"));
    } else {
      // REPLACE gives the item a new, highest id: it queues behind the rest.
      conn_.exec("INSERT OR REPLACE INTO outbox (tbl, key, payload) VALUES (?, ?, ?)",
                 {text("b"), text("info"), text("payload")});
    }
    ++n;
  }
  conn_.exec("DELETE FROM cloud_stuck");
  return n;
}

std::vector<std::pair<std::string, std::int64_t>> DB::thumb_uploads(std::int64_t limit) const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto conn = reader();
  Statement& s = conn->cached("SELECT key, tries FROM thumb_upload LIMIT ?");
  ResetOnExit r{s};
  s.bind_int(1, limit);
  while (s.step()) out.emplace_back(s.column_text(0), s.column_null(1) ? 0 : s.column_int(1));
  return out;
}

void DB::drop_thumb_upload(std::string_view key) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec("DELETE FROM thumb_upload WHERE key = ?", {key});
}

// The delete runs first, so a key whose tries is already 4 or more is dropped and the update then
// finds nothing. A new key with null tries goes 1, 2, 3, 4 on its first four failures and is
// removed on the fifth.
void DB::thumb_upload_failed(std::string_view key) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec("DELETE FROM thumb_upload WHERE key = ? AND COALESCE(tries, 0) >= 4", {key});
  conn_.exec("UPDATE thumb_upload SET tries = COALESCE(tries, 0) + 1 WHERE key = ?", {key});
}

}  // namespace orrery
