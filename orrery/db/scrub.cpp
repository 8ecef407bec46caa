// What the scrub reads back: the copies jobs recorded on a drive, and the drive's last complete
// check.
#include "orrery/db/db.h"
#include "orrery/db/internal.h"

namespace orrery {

using namespace db_detail;

namespace db_detail {

// Kept apart from the main script: the upgrade adds it to catalogues of earlier releases.
const char* const kChecksTable =
    "CREATE TABLE IF NOT EXISTS drive_checks ("
    " drive_id TEXT PRIMARY KEY,"
    " verified_at TEXT NOT NULL,"
    " copies INTEGER NOT NULL DEFAULT 0,"
    " changed INTEGER NOT NULL DEFAULT 0,"
    " missing INTEGER NOT NULL DEFAULT 0,"
    " unreadable INTEGER NOT NULL DEFAULT 0)";

}  // namespace db_detail

std::vector<RecordedCopy> DB::recorded_copies(std::string_view drive_id) const {
  std::vector<RecordedCopy> out;
  auto conn = reader();
  // A job lists its destination folders and their drives side by side; a row belongs to the
  // destination folder it lies in. Lists that do not parse are passed over, not fatal.
  Statement& s = conn->cached(
      "SELECT i.job_id, j.title, j.started_at, i.dest, d.value, i.size, i.checksum "
      "FROM copy_jobs j "
      "JOIN json_each(CASE WHEN json_valid(j.dest_drives) THEN j.dest_drives END) k "
      "  ON k.value = ?1 "
      "JOIN json_each(CASE WHEN json_valid(j.dest_paths) THEN j.dest_paths END) d "
      "  ON d.key = k.key "
      "JOIN copy_items i ON i.job_id = j.id "
      "WHERE i.checksum IS NOT NULL AND i.status IN ('copied', 'verified') "
      "AND substr(i.dest, 1, length(d.value) + 1) = d.value || '/' "
      "ORDER BY j.started_at, i.rowid");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  while (s.step()) {
    RecordedCopy rc;
    rc.job_id = opt_text(s, 0).value_or("");
    rc.title = opt_text(s, 1).value_or("");
    rc.copied_at = opt_text(s, 2).value_or("");
    rc.dest = opt_text(s, 3).value_or("");
    rc.dest_root = opt_text(s, 4).value_or("");
    rc.size = opt_int(s, 5).value_or(0);
    rc.checksum = opt_text(s, 6).value_or("");
    out.push_back(std::move(rc));
  }
  return out;
}

bool DB::has_file_row(std::string_view drive_id, std::string_view path) const {
  auto conn = reader();
  Statement& s = conn->cached("SELECT 1 FROM files WHERE drive_id = ? AND path = ?");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  s.bind_text(2, path);
  return s.step();
}

void DB::record_check(std::string_view drive_id, const DriveCheck& check) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec(
      "INSERT OR REPLACE INTO drive_checks "
      "(drive_id, verified_at, copies, changed, missing, unreadable) VALUES (?, ?, ?, ?, ?, ?)",
      {drive_id, check.verified_at, check.copies, check.changed, check.missing, check.unreadable});
}

std::optional<DriveCheck> DB::last_check(std::string_view drive_id) const {
  auto conn = reader();
  Statement& s = conn->cached(
      "SELECT verified_at, copies, changed, missing, unreadable FROM drive_checks "
      "WHERE drive_id = ?");
  ResetOnExit r{s};
  s.bind_text(1, drive_id);
  if (!s.step()) return std::nullopt;
  DriveCheck out;
  out.verified_at = opt_text(s, 0).value_or("");
  out.copies = opt_int(s, 1).value_or(0);
  out.changed = opt_int(s, 2).value_or(0);
  out.missing = opt_int(s, 3).value_or(0);
  out.unreadable = opt_int(s, 4).value_or(0);
  return out;
}

std::vector<Row> DB::drive_events(std::string_view drive_id, const std::vector<std::string>& kinds,
                                  int limit) const {
  Json list = text_list(kinds);
  return q(
      "SELECT * FROM events WHERE drive_id = ? "
      "AND kind IN (SELECT value FROM json_each(?)) ORDER BY id DESC LIMIT ?",
      {std::string(drive_id), payload_text(list), limit});
}

}  // namespace orrery
