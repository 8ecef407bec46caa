// The activity feed, the copy log and the files copy jobs wrote.
#include "orrery/db/db.h"
#include "orrery/db/internal.h"

namespace orrery {

using namespace db_detail;

// ---- Events

std::int64_t DB::event(std::string_view kind, std::string_view message,
                       const std::optional<std::string>& drive_id,
                       std::optional<std::int64_t> bytes, std::optional<std::int64_t> count,
                       const std::optional<std::string>& machine_name) {
  // The one timestamp is taken before the unit opens and is used for both the row and the outbox
  // payload, so the two always agree.
  const std::string at = now();
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  // The entry and its outbox item go in one unit, so a crash cannot keep one without the other.
  auto r = conn_.exec(
      "INSERT INTO events (at, drive_id, kind, message, bytes, count) VALUES (?, ?, ?, ?, ?, ?)",
      {at, drive_id, kind, message, bytes, count});
  // The payload repeats the row's fields and adds machine_name, which the events table does not
  // store. An absent optional becomes an explicit JSON null rather than a missing key.
  Json p = Json::object();
  p["at"] = at;
  p["drive_id"] = drive_id ? Json(*drive_id) : Json(nullptr);
  p["kind"] = std::string(kind);
  p["message"] = std::string(message);
  p["bytes"] = bytes ? Json(*bytes) : Json(nullptr);
  p["count"] = count ? Json(*count) : Json(nullptr);
  p["machine_name"] = machine_name ? Json(*machine_name) : Json(nullptr);
  // The outbox key is "e" followed by the new row id, so id 42 gives "e42" and each entry gets its
  // own pending item.
  enqueue_locked("events", "e" + std::to_string(r.last_id), p);
  return r.last_id;
}

// ---- Jobs

std::vector<Row> DB::events(int limit) const {
  // Newest first, by insertion id rather than by the `at` text.
  return q("SELECT * FROM events ORDER BY id DESC LIMIT ?", {limit});
}

std::vector<JobRecord> DB::jobs(int limit) const {
  std::vector<JobRecord> out;
  // In SQLite, jobs with a null started_at sort last under DESC, so a limit drops them first.
  for (Row& row : q("SELECT * FROM copy_jobs ORDER BY started_at DESC LIMIT ?", {limit}))
    out.push_back(job_from_row(std::move(row)));
  return out;
}

std::vector<JobRecord> DB::unfinished_jobs() const {
  std::vector<JobRecord> out;
  // Only these three statuses count as unfinished; "done", any other status and a null status are
  // left out.
  for (Row& row : q("SELECT * FROM copy_jobs WHERE status IN ('copying', 'verifying', 'queued')"))
    out.push_back(job_from_row(std::move(row)));
  return out;
}

std::vector<CopyItemRow> DB::copy_items(std::string_view job_id) const {
  std::vector<CopyItemRow> out;
  auto conn = reader();
  Statement& s = conn->cached(
      "SELECT job_id, src, dest, size, checksum, status, error, mtime FROM copy_items "
      "WHERE job_id = ? ORDER BY rowid");
  // Resets the cached statement however this method exits, so the next caller can bind it afresh.
  ResetOnExit r{s};
  s.bind_text(1, job_id);
  while (s.step())
    out.push_back(CopyItemRow{opt_text(s, 0), opt_text(s, 1), opt_text(s, 2), opt_int(s, 3),
                              opt_text(s, 4), opt_text(s, 5), opt_text(s, 6), opt_real(s, 7)});
  return out;
}

void DB::save_job(JobRecord& job, const std::optional<std::string>& machine_id,
                  const std::optional<std::string>& machine_name) {
  // Stamps the caller's record before it is serialised, so the record, the row and the payload all
  // carry the same updated_at.
  job.updated_at = now();
  Json payload = job.to_json();
  // The machine fields go only into the cloud payload, not into the copy_jobs row.
  payload["machine_id"] = machine_id ? Json(*machine_id) : Json(nullptr);
  payload["machine_name"] = machine_name ? Json(*machine_name) : Json(nullptr);
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  // OR REPLACE makes a save with an existing id overwrite that job's row. The two lists are stored
  // as JSON array text, which parse_list reads back.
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
  // Keyed by the job id, so repeated saves leave only the latest payload waiting in the outbox.
  enqueue_locked("copy_jobs", job.id, payload);
}

void DB::add_copied(std::string_view job_id, const std::vector<CopiedFile>& files) {
  // With nothing to add, no unit is opened and the lock is not taken.
  if (files.empty()) return;
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  for (const CopiedFile& f : files) {
    // A row with a checksum is logged as "copied" and one without as "already there". Empty
    // strings are stored as null, and dest_rel is kept only when there is a drive id.
    conn_.exec(
        "INSERT INTO copy_items (job_id, src, dest, size, checksum, status, src_rel, mtime, "
        "dest_drive, dest_rel) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {job_id, f.src, f.dest, f.size, f.checksum, f.checksum ? "copied" : "already there",
         f.src_rel.empty() ? Value() : Value(f.src_rel), f.mtime,
         f.drive_id.empty() ? Value() : Value(f.drive_id),
         f.drive_id.empty() ? Value() : Value(f.rel_path)});
    // The catalogue row is written in the same unit and under the same lock as the log row, so
    // both are kept or neither is.
    if (!f.drive_id.empty()) put_file_locked(f.drive_id, f.rel_path, f.size, f.mtime);
  }
}

void DB::verify_copy_items(std::string_view job_id) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  // Every row of the job becomes verified, including rows logged as "already there".
  conn_.exec("UPDATE copy_items SET status = 'verified' WHERE job_id = ?", {job_id});
}

}  // namespace orrery
