// The catalogue's files: present and gone rows, the folders changed for the cloud, and the
// listings read back from it.
#include "orrery/db/db.h"
#include "orrery/db/internal.h"
#include "orrery/util/text.h"

namespace orrery {

using namespace db_detail;

namespace {

using FileFn = std::function<void(std::string_view, std::int64_t, std::optional<double>)>;

// Hands each row of a (path, size, mtime) query to `fn`.
void hand_files(Statement& s, const FileFn& fn) {
  // Columns are read by position: 0 path, 1 size, 2 mtime. A NULL mtime reaches fn as nullopt.
  while (s.step()) {
    std::optional<double> mtime;
    if (!s.column_null(2)) mtime = s.column_double(2);
    fn(s.column_text(0), s.column_int(1), mtime);
  }
}

// Every path that starts with a folder path "a/b/" sorts from "a/b/" up to (not including)
// "a/b0": the end of a range the primary key's index answers.
std::string below_end(std::string_view prefix) {
  // Raising the last byte by one turns "a/b/" into "a/b0", because '0' follows '/'. An empty
  // prefix is returned empty, so callers treat the whole-drive case themselves, as
  // each_present_below and subfolders_elsewhere do.
  std::string upper(prefix);
  if (!upper.empty()) upper.back() = static_cast<char>(upper.back() + 1);
  return upper;
}

// LIKE's wildcards and the escape character itself, escaped with "\".
std::string like_escape(std::string_view s) {
  // For example, "50%_off" becomes "50\%\_off". That matches the ESCAPE '\' in
  // remove_present_below. The eight extra reserved bytes leave room for a few escapes.
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// ---- Reads

KnownMap DB::known_files(std::string_view drive_id) const {
  // The braces end this reader before each_known_file takes its own. A file_count of zero, NULL or
  // no row skips the reserve.
  KnownMap known;
  {
    // The last recount sizes the map up front: rehashing a million entries as it grows costs
    // about a third of the read.
    auto conn = reader();
    Statement& hint = conn->cached("SELECT file_count FROM drives WHERE id = ?");
    ResetOnExit r{hint};
    hint.bind_text(1, drive_id);
    if (hint.step() && hint.column_int(0) > 0)
      known.reserve(static_cast<size_t>(hint.column_int(0)));
  }
  each_known_file(drive_id,
                  [&](std::string_view path, std::int64_t size, std::optional<double> mtime) {
                    // The path is copied into a std::string because the view handed over is not
                    // kept. (drive_id, path) is the conflict key in put_file_locked, so no path
                    // should arrive twice.
                    known.emplace(std::string(path), std::make_pair(size, mtime));
                  });
  return known;
}

void DB::each_known_file(
    std::string_view drive_id,
    const std::function<void(std::string_view, std::int64_t, std::optional<double>)>& fn) const {
  auto conn = reader();
  // Only present rows, so files marked gone are not reported as known.
  Statement& s =
      conn->cached("SELECT path, size, mtime FROM files WHERE drive_id = ? AND present = 1");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  hand_files(s, fn);
}

void DB::each_file(
    const std::function<void(std::string_view, std::string_view, std::string_view)>& fn) const {
  auto conn = reader();
  // Every file row of every drive, present or gone, in no stated order.
  Statement& s = conn->cached("SELECT drive_id, path, name FROM files");
  ResetOnExit r{s};
  while (s.step()) fn(s.column_text(0), s.column_text(1), s.column_text(2));
}

bool DB::has_files(std::string_view drive_id) const {
  auto conn = reader();
  // Gone rows count as well: a drive whose files are all marked gone still has files.
  Statement& s = conn->cached("SELECT 1 FROM files WHERE drive_id = ? LIMIT 1");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  return s.step();
}

std::optional<std::int64_t> DB::present_size(std::string_view drive_id,
                                             std::string_view path) const {
  auto conn = reader();
  Statement& s =
      conn->cached("SELECT size FROM files WHERE drive_id = ? AND path = ? AND present = 1");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  s.bind_text(2, path);
  if (!s.step()) return std::nullopt;
  // A present row with a NULL size reads as 0. A missing or gone row gives nullopt.
  return opt_int(s, 0).value_or(0);
}

bool DB::has_present_below(std::string_view drive_id, std::string_view prefix) const {
  // For example, with prefix "a/b/", "a/b/c.txt" is inside the range, while "a/b" sorts below it
  // and "a/bc" sorts at or above "a/b0", so both fall outside.
  const std::string upper = below_end(prefix);
  auto conn = reader();
  Statement& s = conn->cached(
      "SELECT 1 FROM files WHERE drive_id = ? AND path >= ? AND path < ? AND present = 1 LIMIT 1");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  s.bind_text(2, prefix);
  s.bind_text(3, upper);
  return s.step();
}

void DB::each_present_below(
    std::string_view drive_id, std::string_view prefix,
    const std::function<void(std::string_view, std::int64_t, std::optional<double>)>& fn) const {
  // An empty prefix means the whole drive.
  if (prefix.empty()) return each_known_file(drive_id, fn);
  const std::string upper = below_end(prefix);
  auto conn = reader();
  Statement& s = conn->cached(
      "SELECT path, size, mtime FROM files WHERE drive_id = ? AND path >= ? AND path < ? "
      "AND present = 1");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  s.bind_text(2, prefix);
  s.bind_text(3, upper);
  hand_files(s, fn);
}

std::vector<SubfolderTally> DB::subfolders_elsewhere(std::string_view drive_id,
                                                     std::string_view prefix) const {
  // The path below the prefix is cut as a blob, so names split at their bytes whatever they hold.
  // Each drive's rows come from its own range of the primary key.
  const std::string upper =
      prefix.empty() ? "\xFF\xFF\xFF\xFF" : below_end(prefix);  // all: above any path
  auto conn = reader();
  // Traced: with prefix "a/" and path "a/x/y.jpg", ?3 + 1 = 3 starts rest at "x/y.jpg" and sub is
  // "x". "a/z.jpg" leaves rest without a slash, so it is dropped. The join leaves out files whose
  // drives row no longer exists.
  Statement& s = conn->cached(
      "SELECT drive_id, CAST(substr(rest, 1, instr(rest, X'2F') - 1) AS TEXT) AS sub, "
      "COUNT(*), SUM(size) FROM ("
      " SELECT f.drive_id, f.size, substr(CAST(f.path AS BLOB), ?3 + 1) AS rest "
      " FROM drives d JOIN files f ON f.drive_id = d.id "
      " WHERE d.id != ?1 AND f.path >= ?2 AND f.path < ?4 AND f.present = 1) "
      "WHERE instr(rest, X'2F') > 0 GROUP BY drive_id, sub");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  s.bind_text(2, prefix);
  // The byte length of the prefix, matching substr's byte counting on a blob.
  s.bind_int(3, static_cast<std::int64_t>(prefix.size()));
  s.bind_text(4, upper);
  std::vector<SubfolderTally> out;
  while (s.step())
    out.push_back({std::string(s.column_text(0)), std::string(s.column_text(1)), s.column_int(2),
                   s.column_int(3)});
  return out;
}

std::vector<FolderFile> DB::folder_files(std::string_view drive_id, std::string_view folder) const {
  std::vector<FolderFile> out;
  auto conn = reader();
  // Rows written before folders were recorded may hold null for the root.
  Statement& s = conn->cached(
      folder.empty() ? "SELECT name, size, mtime FROM files WHERE drive_id = ? AND present = 1 "
                       "AND (folder = '' OR folder IS NULL) ORDER BY name"
                     : "SELECT name, size, mtime FROM files WHERE drive_id = ? AND present = 1 "
                       "AND folder = ? ORDER BY name");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  if (!folder.empty()) s.bind_text(2, folder);
  while (s.step()) {
    FolderFile f;
    f.name = s.column_text(0);
    // A NULL size or mtime leaves that field of FolderFile unset.
    if (!s.column_null(1)) f.size = s.column_int(1);
    if (!s.column_null(2)) f.mtime = s.column_double(2);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<MediaFile> DB::newest_files(std::string_view drive_id,
                                        const std::vector<std::string>& extensions,
                                        std::int64_t limit) const {
  std::string sql =
      "SELECT path, name, size FROM files WHERE drive_id = ? AND present = 1 AND ext IN (";
  // One placeholder per extension, so three extensions give "IN (?, ?, ?)".
  for (std::size_t i = 0; i < extensions.size(); ++i) sql += i ? ", ?" : "?";
  sql += ") ORDER BY mtime DESC LIMIT ?";
  std::vector<MediaFile> out;
  auto conn = reader();
  Statement& s = conn->cached(sql);  // one text per list length: a handful
  ResetOnExit r{s};
  // Binding follows the placeholders: drive at 1, extensions from 2, limit last. With two
  // extensions the limit goes to 4.
  int i = 1;
  s.bind_text(i++, drive_id);
  // put_file_locked stores ext lower-cased, while seed_files stores it as given.
  for (const std::string& e : extensions) s.bind_text(i++, e);
  s.bind_int(i, limit);
  while (s.step()) {
    MediaFile f;
    f.path = s.column_text(0);
    f.name = s.column_text(1);
    // Only an integer size is kept. A NULL or real value leaves size unset.
    if (sqlite3_column_type(s.get(), 2) == SQLITE_INTEGER) f.size = s.column_int(2);
    out.push_back(std::move(f));
  }
  return out;
}

// ---- Writes

void DB::put_file(std::string_view drive_id, std::string_view path, std::int64_t size,
                  std::optional<double> mtime) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  put_file_locked(drive_id, path, size, mtime);
}

void DB::put_file_locked(std::string_view drive_id, std::string_view path, std::int64_t size,
                         std::optional<double> mtime) {
  // Traced: "Photos/IMG.JPG" gives name "IMG.JPG" and ext "jpg". A path without '/' is its own
  // name, and a name without a dot has an empty ext.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view folder = folder_of(path);
  auto dot = name.rfind('.');
  std::string ext =
      dot == std::string_view::npos ? std::string() : unicode_lower(name.substr(dot + 1));
  const std::string now = this->now();
  {
    // On an existing (drive_id, path) the row is revived with present = 1 and takes the new size,
    // mtime, time and folder. Name and ext stay as they were.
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
    // The size of touched_ before the step goes to index_put along with the path.
    const std::size_t touched = touched_.size();
    s.step();
    index_put(touched, path, name, mtime);
  }
  // Our own insert is the one change since the last mark; anything else (a rollback begins a
  // new transaction) may have removed it.
  if (marked_.transaction != conn_.transaction_number() ||
      marked_.changes + 1 != conn_.total_changes() || marked_.folder != folder ||
      marked_.drive_id != drive_id) {
    // Only the first of a run of puts into one folder marks it. For example, three files written
    // into "a/b" in one transaction, each the only change since the last, mark "a/b" once.
    mark_dirty_locked(drive_id, folder);
    marked_.drive_id = drive_id;
    marked_.folder = folder;
    marked_.transaction = conn_.transaction_number();
  }
  // Stored after any marking, so the cloud_dirty insert itself is already counted and the next put
  // again expects exactly one change.
  marked_.changes = conn_.total_changes();
}

void DB::mark_dirty(std::string_view drive_id, std::string_view folder) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  mark_dirty_locked(drive_id, folder);
}

void DB::mark_dirty_locked(std::string_view drive_id, std::string_view folder) {
  // OR IGNORE skips a row that would break a constraint instead of failing, so marking the same
  // folder again is harmless.
  Statement& s = conn_.cached("INSERT OR IGNORE INTO cloud_dirty (drive_id, folder) VALUES (?, ?)");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  s.bind_text(2, folder);
  s.step();
}

bool DB::remove_file(std::string_view drive_id, std::string_view path) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  return remove_file_locked(drive_id, path);
}

// A missing or already-gone row returns false, with nothing changed and nothing marked. A present
// row is kept but flagged gone, and its folder is marked for the cloud.
bool DB::remove_file_locked(std::string_view drive_id, std::string_view path) {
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
  const std::string now = this->now();
  {
    Statement& s = conn_.cached(
        "UPDATE files SET present = 0, updated_at = ? WHERE drive_id = ? AND path = ?");
    ResetOnExit r{s};
    s.bind_text(1, now);
    s.bind_text(2, drive_id);
    s.bind_text(3, path);
    s.step();
  }
  mark_dirty_locked(drive_id, folder);
  return true;
}

GoneTally DB::remove_present_below(std::string_view drive_id, std::string_view prefix,
                                   bool fold_case) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  GoneTally gone;
  // On a drive that tells case apart, names differing only in case are other folders: a range
  // of the key, bytes as they are. LIKE folds A-Z.
  const std::string sql =
      fold_case ? "SELECT path, size FROM files WHERE drive_id = ? AND present = 1 AND path LIKE ? "
                  "ESCAPE '\\'"
                : "SELECT path, size FROM files WHERE drive_id = ? AND present = 1 AND path >= ? "
                  "AND path < ?";
  const Args args = fold_case ? Args{drive_id, like_escape(prefix) + "%"}
                              : Args{drive_id, std::string(prefix), below_end(prefix)};
  // query returns every matching row before the loop updates them. Only rows remove_file_locked
  // actually flags are counted, and a NULL size adds no bytes.
  for (const Row& row : conn_.query(sql, args)) {
    if (!remove_file_locked(drive_id, row.at("path").get<std::string>())) continue;
    ++gone.files;
    const Json& size = row.at("size");
    if (size.is_number()) gone.bytes += size.get<std::int64_t>();
  }
  return gone;
}

// Rows go entirely, present or gone, and the folder is marked even when no row matched.
void DB::purge_files(const std::vector<std::pair<std::string, std::string>>& rows) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  for (const auto& [drive, path] : rows) {
    conn_.exec("DELETE FROM files WHERE drive_id = ? AND path = ?", {drive, path});
    mark_dirty_locked(drive, folder_of(path));
  }
}

// OR IGNORE leaves any existing (drive_id, path) row untouched. A folder's parts only ever grows,
// to the larger of the stored and seeded values. No folder is marked dirty and index_put is not
// called.
void DB::seed_files(std::string_view drive_id, const std::vector<SeedFolder>& folders) {
  const std::string now = this->now();
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  for (const auto& f : folders) {
    for (const auto& file : f.files)
      conn_.exec(
          "INSERT OR IGNORE INTO files (drive_id, path, name, ext, size, mtime, present, "
          "updated_at, folder) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
          {drive_id, file.path, file.name, file.ext, file.size, file.mtime, now, f.folder});
    conn_.exec(
        "INSERT INTO cloud_folders (drive_id, folder, parts) VALUES (?, ?, ?) "
        "ON CONFLICT (drive_id, folder) DO UPDATE SET parts = MAX(parts, excluded.parts)",
        {drive_id, f.folder, f.parts});
  }
}

}  // namespace orrery
