// Deletion records and the catalogue queries that count copies across drives.
#include "orrery/db/db.h"
#include "orrery/db/internal.h"

namespace orrery {

std::int64_t DB::add_deletion(const Json& record) {
  Json values = Json::object();
  // Each column starts as null, then four get defaults: the current time, item "file", files 1 and
  // bytes 0.
  for (const char* col : DEL_COLS) values[col] = nullptr;
  values["at"] = now();
  values["item"] = "file";
  values["files"] = 1;
  values["bytes"] = 0;
  // Every key the record has replaces the default, a null one included.
  for (const char* col : DEL_COLS) {
    auto it = record.find(col);
    // A key present with null still wins over the default, so {"bytes": null} stores a null bytes.
    if (it != record.end()) values[col] = *it;
  }
  Args args;
  // Binding is positional, so DEL_COLS must list its columns in the same order as the INSERT
  // below.
  for (const char* col : DEL_COLS) args.emplace_back(values[col]);
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  auto r = conn_.exec(
      "INSERT INTO deletions (at, drive_id, folder, name, item, files, bytes, how, trash_path, "
      "moved_to, machine_name, emptied_at, restored_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      args);
  // The new deletion is queued in the same unit as its insert.
  push_deletion_locked(r.last_id);
  return r.last_id;
}

void DB::push_deletion(std::int64_t id) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  push_deletion_locked(id);
}

void DB::push_deletion_locked(std::int64_t id) {
  auto row = conn_.query_one(
      "SELECT id, at, drive_id, folder, name, item, files, bytes, how, trash_path, moved_to, "
      "machine_name, emptied_at, restored_at FROM deletions WHERE id = ?",
      {id});
  // For an unknown id, nothing is queued.
  if (!row) return;
  Json p = Json::object();
  for (const char* col : DEL_COLS) p[col] = (*row)[col];
  // local_id carries the row id. The key "x" plus the id (7 gives "x7") makes every later push of
  // the same deletion replace its pending item.
  p["local_id"] = (*row)["id"];
  std::string key = "x";
  key += std::to_string(id);
  enqueue_locked("deletions", key, p);
}

std::optional<std::int64_t> DB::mark_restored(std::string_view drive_id,
                                              std::string_view trash_path, std::string_view name) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  // Picks the newest trash deletion on this drive that has not been restored, matched by trash
  // path or, failing that, by name.
  auto row = conn_.query_one(
      "SELECT id FROM deletions WHERE drive_id = ? AND how = 'trash' AND restored_at IS NULL "
      "AND (trash_path = ? OR name = ?) ORDER BY id DESC LIMIT 1",
      {drive_id, trash_path, name});
  if (!row) return std::nullopt;
  const auto id = row->at("id").get<std::int64_t>();
  // Only that one row is stamped and pushed again.
  conn_.exec("UPDATE deletions SET restored_at = ? WHERE id = ?", {now(), id});
  push_deletion_locked(id);
  return id;
}

void DB::mark_emptied(std::string_view drive_id, const std::vector<std::string>& trash_paths) {
  // A single timestamp is used for all the updates, so the query below can find the rows just
  // emptied by matching it exactly.
  const std::string at = now();
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  // A path with no unemptied, unrestored trash row changes nothing.
  for (const auto& p : trash_paths)
    conn_.exec(
        "UPDATE deletions SET emptied_at = ? WHERE drive_id = ? AND how = 'trash' AND "
        "emptied_at IS NULL AND restored_at IS NULL AND trash_path = ?",
        {at, drive_id, p});
  for (const auto& r : conn_.query("SELECT id FROM deletions WHERE drive_id = ? AND emptied_at = ?",
                                   {drive_id, at}))
    push_deletion_locked(r.at("id").get<std::int64_t>());
}

std::vector<Row> DB::deletions(int limit) const {
  // drive_label is the label unless it is null or empty, else the volume name. The LEFT JOIN keeps
  // deletions whose drive row is gone, with a null label.
  return q(
      "SELECT d.*, COALESCE(NULLIF(dr.label, ''), dr.volume_name) AS drive_label "
      "FROM deletions d LEFT JOIN drives dr ON dr.id = d.drive_id "
      "ORDER BY d.id DESC LIMIT ?",
      {limit});
}

// Maps each present file name in the folder to the number of distinct drives holding a present
// file with the same name, size and folder. The drive itself is included, so a file also on one
// other drive gives 2.
std::map<std::string, std::int64_t> DB::copies_in_folder(std::string_view drive_id,
                                                         std::string_view folder) const {
  std::map<std::string, std::int64_t> out;
  auto conn = reader();
  // A row whose folder is null lies at the root, here and on the other drives alike.
  Statement& s = conn->cached(
      "SELECT f.name, "
      "(SELECT COUNT(DISTINCT c.drive_id) FROM files c "
      " WHERE c.name = f.name AND c.size = f.size AND c.present = 1 "
      " AND (c.folder = ?2 OR (?2 = '' AND c.folder IS NULL))) "
      "FROM files f "
      "WHERE f.drive_id = ?1 AND f.present = 1 "
      "AND (f.folder = ?2 OR (?2 = '' AND f.folder IS NULL))");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  s.bind_text(2, folder);
  while (s.step()) out[std::string(s.column_text(0))] = s.column_int(1);
  return out;
}

}  // namespace orrery
