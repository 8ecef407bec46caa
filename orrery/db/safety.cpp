// What the safety rule and the hash lists read of the copy log: verified copies of a source
// drive's files that the catalogue still holds, the digests the verification pass learned, and a
// job's rows with their times.
#include <cmath>

#include "orrery/db/db.h"
#include "orrery/db/internal.h"

namespace orrery {

namespace db_detail {

void add_copy_item_columns(Connection& conn) {
  // Each column once; ADD COLUMN leaves the rows as they are (null), at no cost.
  for (const char* col : {"src_rel TEXT", "mtime REAL", "dest_drive TEXT", "dest_rel TEXT"}) {
    const std::string name(col, std::string_view(col).find(' '));
    if (!conn.query_one("SELECT 1 FROM pragma_table_info('copy_items') WHERE name = ?", {name}))
      conn.exec("ALTER TABLE copy_items ADD COLUMN " + std::string(col));
  }
}

}  // namespace db_detail

using namespace db_detail;

std::vector<VerifiedCopy> DB::verified_copies_from(std::string_view drive_id) const {
  std::vector<VerifiedCopy> out;
  // Only a finished job's verified rows with a digest, and only while their destination file is
  // present in the catalogue with the size that was copied.
  for (const Row& row : q("SELECT ci.src_rel, ci.size, ci.mtime, ci.dest_drive "
                          "FROM copy_jobs j "
                          "JOIN copy_items ci ON ci.job_id = j.id "
                          "JOIN files f ON f.drive_id = ci.dest_drive AND f.path = ci.dest_rel "
                          "WHERE j.source_drive = ? AND j.status = 'done' AND j.verified = 1 "
                          "AND ci.status = 'verified' AND ci.checksum IS NOT NULL "
                          "AND ci.src_rel IS NOT NULL AND ci.mtime IS NOT NULL "
                          "AND ci.dest_drive <> j.source_drive "
                          "AND f.present = 1 AND f.size = ci.size",
                          {drive_id})) {
    out.push_back(VerifiedCopy{row["src_rel"].get<std::string>(), row["size"].get<std::int64_t>(),
                               row["mtime"].get<double>(), row["dest_drive"].get<std::string>()});
  }
  return out;
}

void DB::record_verified_digests(std::string_view job_id,
                                 const std::vector<std::pair<std::string, std::string>>& digests) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  for (const auto& [src, digest] : digests)
    conn_.exec(
        "UPDATE copy_items SET checksum = ? WHERE job_id = ? AND src = ? AND checksum IS NULL",
        {digest, job_id, src});
}

std::optional<JobRecord> DB::job(std::string_view job_id) const {
  auto row = one("SELECT * FROM copy_jobs WHERE id = ?", {job_id});
  if (!row) return std::nullopt;
  return job_from_row(std::move(*row));
}

}  // namespace orrery
