// The catalogue's drives: their rows, their payloads for the cloud, and forgetting them.
#include "orrery/db/db.h"
#include "orrery/db/internal.h"

namespace orrery {

using namespace db_detail;

namespace {

// The order of these seventeen names fixes the indexes drive_row reads, 0 for id through 16 for
// last_indexed, so a query that appends its own column after them reads it at index 17.
constexpr const char* kDriveColumns =
    "id, volume_uuid, volume_name, label, kind, location, notes, filesystem, total_bytes, "
    "free_bytes, file_count, used_bytes, mounted, mount_point, first_seen, last_seen, "
    "last_indexed";

// A row selected with kDriveColumns first.
DriveRow drive_row(const Statement& s) {
  // Each field except id stays an optional, so a NULL column reaches the caller as empty rather
  // than as a made-up value.
  DriveRow d;
  // A NULL id becomes the empty string.
  d.id = opt_text(s, 0).value_or("");
  d.volume_uuid = opt_text(s, 1);
  d.volume_name = opt_text(s, 2);
  d.label = opt_text(s, 3);
  d.kind = opt_text(s, 4);
  d.location = opt_text(s, 5);
  d.notes = opt_text(s, 6);
  d.filesystem = opt_text(s, 7);
  d.total_bytes = opt_int(s, 8);
  d.free_bytes = opt_int(s, 9);
  d.file_count = opt_int(s, 10);
  d.used_bytes = opt_int(s, 11);
  d.mounted = opt_int(s, 12);
  d.mount_point = opt_text(s, 13);
  d.first_seen = opt_text(s, 14);
  d.last_seen = opt_text(s, 15);
  d.last_indexed = opt_text(s, 16);
  return d;
}

}  // namespace

// ---- Reads

std::optional<DriveRow> DB::drive(std::string_view id) const {
  auto conn = reader();
  // Built once, on the first call, and then found again on the reader by its text, like the other
  // cached statements.
  static const std::string sql =
      std::string("SELECT ") + kDriveColumns + " FROM drives WHERE id = ?";
  Statement& s = conn->cached(sql);
  ResetOnExit r{s};
  s.bind_text(1, id);
  // No matching row gives nullopt. Otherwise only the first row is read.
  if (!s.step()) return std::nullopt;
  return drive_row(s);
}

std::optional<std::string> DB::drive_id_for_uuid(std::string_view uuid) const {
  auto conn = reader();
  // Several rows may carry the same volume uuid. ORDER BY rowid LIMIT 1 makes the answer the
  // lowest rowid among them, not whichever row the scan meets first.
  Statement& s = conn->cached("SELECT id FROM drives WHERE volume_uuid = ? ORDER BY rowid LIMIT 1");
  ResetOnExit r{s};
  s.bind_text(1, uuid);
  if (!s.step()) return std::nullopt;
  return opt_text(s, 0).value_or("");
}

std::vector<std::string> DB::image_drive_ids(std::string_view uuid, std::string_view mount) const {
  auto conn = reader();
  // A row matches on uuid, or, only when it has no uuid, on mount point. `kind != 'internal'` is
  // NULL for a row with no kind, so such rows are left out too, unlike drives_list's IS NOT.
  Statement& s = conn->cached(
      "SELECT id FROM drives WHERE kind != 'internal' AND (volume_uuid = ? OR "
      "(volume_uuid IS NULL AND mount_point = ?))");
  ResetOnExit r{s};
  s.bind_text(1, uuid);
  s.bind_text(2, mount);
  std::vector<std::string> out;
  while (s.step()) out.push_back(opt_text(s, 0).value_or(""));
  return out;
}

// Answers generic Rows holding every column, through q, not DriveRows.
std::vector<Row> DB::drives_list() const {
  // IS NOT keeps rows of no kind, which are drives; the order is byte order (BINARY).
  return q(
      "SELECT * FROM drives WHERE kind IS NOT 'card' "
      "ORDER BY mounted DESC, COALESCE(label, volume_name)");
}

std::vector<DriveTally> DB::external_drives() const {
  auto conn = reader();
  // The subquery counts every file row of the drive, gone ones included, whereas
  // refresh_drive_totals counts only present ones. drive_row ignores this eighteenth column, which
  // is read as index 17.
  static const std::string sql = std::string("SELECT ") + kDriveColumns +
                                 ", (SELECT COUNT(*) FROM files f WHERE f.drive_id = d.id) "
                                 "FROM drives d WHERE d.kind = 'external' ORDER BY d.rowid";
  Statement& s = conn->cached(sql);
  ResetOnExit r{s};
  std::vector<DriveTally> out;
  while (s.step()) out.push_back(DriveTally{drive_row(s), s.column_int(17)});
  return out;
}

// ---- Writes

void DB::upsert_drive(const DriveRecord& d) {
  // The unit and conn_mu_ are taken in the same order as in every write here. An existing row is
  // updated in place and keeps its label, location, notes, first_seen, counts and last_indexed. A
  // new row gets first_seen = now(). Either way the row is then queued for the cloud.
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  if (conn_.query_one("SELECT 1 FROM drives WHERE id = ?", {d.id})) {
    conn_.exec(
        "UPDATE drives SET volume_uuid = ?, volume_name = ?, kind = ?, filesystem = ?, "
        "total_bytes = ?, free_bytes = ?, mounted = ?, mount_point = ?, last_seen = ? "
        "WHERE id = ?",
        {d.volume_uuid, d.volume_name, d.kind, d.filesystem, d.total_bytes, d.free_bytes, d.mounted,
         d.mount_point, d.last_seen, d.id});
  } else {
    conn_.exec(
        "INSERT INTO drives (id, volume_uuid, volume_name, kind, filesystem, total_bytes, "
        "free_bytes, mounted, mount_point, last_seen, first_seen) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {d.id, d.volume_uuid, d.volume_name, d.kind, d.filesystem, d.total_bytes, d.free_bytes,
         d.mounted, d.mount_point, d.last_seen, now()});
  }
  // Passed no machine id, so the payload queued here always carries a null mounted_on.
  push_drive_locked(d.id, std::nullopt);
}

void DB::push_drive(std::string_view drive_id, const std::optional<std::string>& machine_id) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  push_drive_locked(drive_id, machine_id);
}

// The caller must already hold the unit and conn_mu_. A missing row or a card queues nothing. The
// payload copies eleven columns, with mounted as a boolean. For example, mounted = 1 with machine
// id "m" gives mounted_on "m", while mounted = 0 gives null even when a machine id is passed.
void DB::push_drive_locked(std::string_view drive_id,
                           const std::optional<std::string>& machine_id) {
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
  // The item is keyed by table "drives" and the drive id, the pair forget_drive and
  // drop_duplicate_drive later delete by.
  enqueue_locked("drives", drive_id, p);
}

void DB::refresh_drive_totals(std::string_view drive_id) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  // ?1 is bound once and used three times. COALESCE makes used_bytes 0 rather than NULL for a
  // drive with no present files. Nothing is queued for the cloud here.
  conn_.exec(
      "UPDATE drives SET "
      "file_count = (SELECT COUNT(*) FROM files WHERE drive_id = ?1 AND present = 1), "
      "used_bytes = (SELECT COALESCE(SUM(size), 0) FROM files WHERE drive_id = ?1 AND present = 1) "
      "WHERE id = ?1",
      {drive_id});
}

void DB::reset_mounts() {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  // Every drive reads as unmounted afterwards, and card rows are removed entirely. None of this is
  // queued.
  conn_.exec("UPDATE drives SET mounted = 0");
  conn_.exec("DELETE FROM drives WHERE kind = 'card'");
}

void DB::delete_drive(std::string_view drive_id) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  // Only the drives row goes. Its files, outbox items and other rows stay, unlike in forget_drive.
  conn_.exec("DELETE FROM drives WHERE id = ?", {drive_id});
}

void DB::mark_ejected(std::string_view drive_id) {
  const std::string now = this->now();
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec("UPDATE drives SET mounted = 0, last_seen = ? WHERE id = ?", {now, drive_id});
}

void DB::mark_indexed(std::string_view drive_id) {
  const std::string now = this->now();
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec("UPDATE drives SET last_indexed = ? WHERE id = ?", {now, drive_id});
}

// A nullopt argument writes NULL and so clears that field. The existence check comes after the
// UPDATE, so an unknown id changes nothing and queues nothing. Otherwise a payload of all three
// fields, with nulls for cleared ones, goes out under "drive_info".
void DB::set_drive_info(std::string_view drive_id, const std::optional<std::string>& label,
                        const std::optional<std::string>& location,
                        const std::optional<std::string>& notes) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec("UPDATE drives SET label = ?, location = ?, notes = ? WHERE id = ?",
             {label, location, notes, drive_id});
  if (!conn_.query_one("SELECT 1 FROM drives WHERE id = ?", {drive_id})) return;
  Json p = Json::object();
  p["id"] = std::string(drive_id);
  p["label"] = label ? Json(*label) : Json(nullptr);
  p["location"] = location ? Json(*location) : Json(nullptr);
  p["notes"] = notes ? Json(*notes) : Json(nullptr);
  enqueue_locked("drive_info", drive_id, p);
}

// The same UPDATE as set_drive_info, from Values, but nothing is queued.
void DB::store_drive_info(const Value& drive_id, const Value& label, const Value& location,
                          const Value& notes) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec("UPDATE drives SET label = ?, location = ?, notes = ? WHERE id = ?",
             {label, location, notes, drive_id});
}

// The returned count covers every file row of the drive, present or gone, and is taken before
// anything is deleted. It is 0 if the query yields no row.
std::int64_t DB::forget_drive(std::string_view drive_id) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  auto n = conn_.query_one("SELECT COUNT(*) FROM files WHERE drive_id = ?", {drive_id});
  const std::int64_t count = n ? n->front().get<std::int64_t>() : 0;
  // All rows keyed by this drive go, along with any still-queued drives and drive_info items for
  // it, so an older upload cannot recreate it. Then a drives_del marked forget is queued.
  for (const char* sql :
       {"DELETE FROM files WHERE drive_id = ?", "DELETE FROM cloud_dirty WHERE drive_id = ?",
        "DELETE FROM cloud_folders WHERE drive_id = ?", "DELETE FROM deletions WHERE drive_id = ?",
        "DELETE FROM drives WHERE id = ?",
        "DELETE FROM outbox WHERE tbl IN ('drives', 'drive_info') AND key = ?"})
    conn_.exec(sql, {drive_id});
  // Items of an earlier release that named the drive inside their payload.
  conn_.exec("DELETE FROM outbox WHERE tbl = 'folders_del' AND instr(payload, ?) > 0",
             {payload_text(Json(std::string(drive_id)))});
  Json del = Json::object();
  del["id"] = std::string(drive_id);
  del["forget"] = true;
  enqueue_locked("drives_del", drive_id, del);
  return count;
}

// Unlike forget_drive, this leaves the drive's files and folder rows alone. It drops only the
// drives row and its pending drives or drive_info items, and queues a drives_del without the
// forget flag.
void DB::drop_duplicate_drive(std::string_view drive_id) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec("DELETE FROM drives WHERE id = ?", {drive_id});
  conn_.exec("DELETE FROM outbox WHERE tbl IN ('drives', 'drive_info') AND key = ?", {drive_id});
  Json del = Json::object();
  del["id"] = std::string(drive_id);
  enqueue_locked("drives_del", drive_id, del);
}

}  // namespace orrery
