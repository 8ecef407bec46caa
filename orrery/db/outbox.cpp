// What waits for the cloud: the outbox, the changed folders and the thumbnails to upload.
#include "orrery/db/db.h"
#include "orrery/db/internal.h"

namespace orrery {

void DB::enqueue(std::string_view tbl, std::string_view key, const Json& payload) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  enqueue_locked(tbl, key, payload);
}

void DB::enqueue_locked(std::string_view tbl, std::string_view key, const Json& payload) {
  // REPLACE deletes the older item and inserts anew, so the item gets a new, larger id.
  conn_.exec("INSERT OR REPLACE INTO outbox (tbl, key, payload) VALUES (?, ?, ?)",
             {tbl, key, payload_text(payload)});
}

std::int64_t DB::cloud_pending() const {
  auto conn = reader();
  auto row =
      conn->query_one("SELECT (SELECT COUNT(*) FROM outbox) + (SELECT COUNT(*) FROM cloud_dirty)");
  return row ? row->front().get<std::int64_t>() : 0;
}

void DB::mark_everything_dirty(const std::string& machine_id) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec("DELETE FROM cloud_folders");
  conn_.exec(
      "INSERT OR IGNORE INTO cloud_dirty (drive_id, folder) "
      "SELECT DISTINCT drive_id, COALESCE(folder, '') FROM files WHERE present = 1 "
      "AND drive_id NOT IN (SELECT id FROM drives WHERE kind = 'card')");
  for (const Row& row : conn_.query("SELECT id FROM drives WHERE kind IS NULL OR kind != 'card'"))
    push_drive_locked(row.at("id").get<std::string>(), machine_id);
}

void DB::queue_thumb_upload(std::string_view key) {
  auto tx = own_unit();
  MutexLock c(conn_mu_);
  conn_.exec("INSERT OR IGNORE INTO thumb_upload (key) VALUES (?)", {key});
}

}  // namespace orrery
