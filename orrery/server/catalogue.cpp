// Routes of the catalogue: drives, folders, browsing, previews, deletions, search, copies' history
// and the activity feed.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "orrery/components/media.h"
#include "orrery/server/server.h"
#include "orrery/util/fs.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

// Each outside tool that makes a preview for a waiting page gets this long.
constexpr double THUMB_TOOL_TIMEOUT_SECONDS = 12;

// The drive of a preview request: a connected one, or this computer's own disk.
std::optional<DriveRecord> drive_for_preview(Agent& agent, const std::string& id) {
  if (id.empty()) return std::nullopt;
  for (DriveRecord& d : agent.volume_records_copy())
    if (d.id == id) return std::move(d);
  DriveRecord internal = agent.internal_copy();
  if (internal.id == id) return internal;
  return std::nullopt;
}

// Stores a picture fetched from the cloud under its final name, through a temporary file in the
// same folder, so a concurrent reader never sees half of it.
void store_picture(const std::string& picture, const std::string& data) {
  static std::atomic<unsigned> seq{0};
  const std::string folder = dir_name(picture);
  make_dirs(folder);
  const std::string tmp = picture + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(seq.fetch_add(1)) + ".cloud.part";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return;
  const bool written = write_all(fd.get(), data) && fd.close();
  if (!written || ::rename(tmp.c_str(), picture.c_str()) != 0) ::unlink(tmp.c_str());
}

// What the cloud sends back is stored only when it looks like a JPEG picture at all.
bool looks_like_jpeg(const std::string& data) {
  return data.size() > 4 && data.compare(0, 3, "\xFF\xD8\xFF") == 0;
}

void thumb(App& app, const Request& req, Response& res) {
  const std::string name = req.get_param_value("n");
  if (name.empty() || !is_media(name)) return err(res, "No preview for this kind of file", 404);
  const std::string s = req.has_param("s") ? req.get_param_value("s") : "0";
  // A size that is not a whole number throws here, and the request ends with 500.
  const std::string key = thumb_key(name, Json(s));
  const std::int64_t size = s.empty() ? 0 : std::stoll(strip(s));

  auto thumbs = app.agent.thumbs;
  if (!thumbs) return err(res, "No preview yet", 404);
  const std::string picture = thumbs->path_for(key);

  if (!path_exists(picture)) {
    const std::string rel = req.get_param_value("p");
    auto drive = drive_for_preview(app.agent, req.get_param_value("d"));
    // The preview is stored under the key of `name`: only the file of that name may make it.
    if (drive && stays_inside(rel) && base_name(rel) == name)
      thumbs->make(join_path(drive->mount_point, rel), name, size, THUMB_TOOL_TIMEOUT_SECONDS);
  }
  // Only a thumbnail key (40 lower-case hex digits) ever goes into the cloud's query.
  if (!path_exists(picture) && valid_thumb_key(key) && app.agent.sync) {
    auto data = app.agent.sync->fetch_thumb(key);
    if (data && looks_like_jpeg(*data)) store_picture(picture, *data);
  }
  if (!path_exists(picture)) return err(res, "No preview yet", 404);

  res.set_header("Cache-Control", "public, max-age=86400");
  res.set_content(read_file(picture), "image/jpeg");
}

int limit_param(const Request& req, int fallback) {
  // A limit that is not a number throws, and the request ends with 500.
  return req.has_param("limit") ? std::stoi(req.get_param_value("limit")) : fallback;
}

void jobs(App& app, const Request& req, Response& res) {
  Json out = Json::array();
  for (const JobRecord& j : app.agent.db->jobs(limit_param(req, 200))) out.push_back(j.to_json());
  send_json(res, out);
}

void job_items(App& app, const Request& req, Response& res) {
  Json out = Json::array();
  for (const CopyItemRow& item : app.agent.db->copy_items(std::string(req.matches[1]))) {
    Json row = Json::object();
    row["job_id"] = or_null(item.job_id);
    row["src"] = or_null(item.src);
    row["dest"] = or_null(item.dest);
    row["size"] = or_null(item.size);
    row["checksum"] = or_null(item.checksum);
    row["status"] = or_null(item.status);
    row["error"] = or_null(item.error);
    out.push_back(std::move(row));
  }
  send_json(res, out);
}

}  // namespace

void add_catalogue_routes(App& app) {
  App& a = app;
  a.get("/api/thumb", [&a](const Request& req, Response& res) { thumb(a, req, res); });
  a.get("/api/jobs", [&a](const Request& req, Response& res) { jobs(a, req, res); });
  a.get("/api/job/<job_id>/items",
        [&a](const Request& req, Response& res) { job_items(a, req, res); });
}

}  // namespace orrery
