// Routes of a card's safety and the copies' hash lists: whether every file of a connected card
// has verified copies on enough other drives, and a verified copy's ASC MHL manifest.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "orrery/config/config.h"
#include "orrery/indexer/walk.h"
#include "orrery/mhl/mhl.h"
#include "orrery/server/server.h"
#include "orrery/util/errors.h"
#include "orrery/util/time.h"

namespace orrery {
namespace {

// Times within this many seconds are the same, as the copier takes an existing copy.
constexpr double kSameTime = 2.0;
constexpr std::size_t kShortPaths = 20;

// The card as it is now: its files by path below the card, size and time, each with the
// distinct other drives that hold a verified copy of exactly that file.
Json card_safety(Agent& agent, const DriveRecord& card) {
  DB& db = *agent.db;
  const std::int64_t needed = std::max<std::int64_t>(1, agent.cfg->integer("safe_copies", 2));
  std::unordered_map<std::string, std::vector<VerifiedCopy>> copies;
  for (VerifiedCopy& c : db.verified_copies_from(card.id))
    copies[c.src_rel].push_back(std::move(c));

  const std::string& root = card.mount_point;
  struct stat before {};
  if (::stat(root.c_str(), &before) != 0)
    throw UserError("The card can't be read: " + root + " (" + std::strerror(errno) + ").");
  const SkipRules rules(*agent.cfg);
  std::vector<std::string> blocked;
  std::string unreadable;
  // The same walk a copy plans with: what it never copies does not count against the card.
  WalkCore walk(root, rules, /*skip_cache_dirs=*/false, &blocked);
  walk.on_error = [&](const std::string& path, int) {
    if (unreadable.empty()) unreadable = path;
  };
  if (const int rc = walk.open_root(); rc != 0)
    throw UserError("The card can't be read: " + root + " (" + std::strerror(rc) + ").");

  const std::size_t cut = root == "/" ? 1 : root.size() + 1;
  std::int64_t files = 0, bytes = 0, short_count = 0;
  std::map<std::string, std::int64_t> per_drive;
  std::vector<std::string> short_paths;
  WalkEntry e;
  while (walk.next(e)) {
    if (e.path.size() <= cut) continue;
    const std::string rel = e.path.substr(cut);
    ++files;
    bytes += e.size;
    std::set<std::string> held;
    if (auto it = copies.find(rel); it != copies.end())
      for (const VerifiedCopy& c : it->second)
        if (c.size == e.size && std::fabs(c.mtime - e.mtime) < kSameTime) held.insert(c.drive_id);
    for (const auto& d : held) ++per_drive[d];
    if (static_cast<std::int64_t>(held.size()) < needed) {
      ++short_count;
      short_paths.push_back(rel);
    }
  }
  // A listing cut short, or a card taken out under the walk, proves nothing.
  if (!blocked.empty() && unreadable.empty()) unreadable = blocked.front();
  if (!unreadable.empty())
    throw UserError("Part of the card could not be read (" + unreadable +
                    "), so it can't be called safe to format.");
  struct stat after {};
  if (::stat(root.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino)
    throw UserError("The card went away while it was being checked.");

  std::sort(short_paths.begin(), short_paths.end());
  if (short_paths.size() > kShortPaths) short_paths.resize(kShortPaths);

  std::vector<std::pair<std::string, std::int64_t>> order(per_drive.begin(), per_drive.end());
  std::vector<Json> drives;
  for (const auto& [id, n] : order) {
    std::string name = id;
    if (auto row = db.drive(id)) {
      if (row->label && !row->label->empty())
        name = *row->label;
      else if (row->volume_name)
        name = *row->volume_name;
    }
    drives.push_back(Json{{"id", id}, {"name", name}, {"files", n}});
  }
  std::stable_sort(drives.begin(), drives.end(), [](const Json& a, const Json& b) {
    if (a["files"] != b["files"])
      return a["files"].get<std::int64_t>() > b["files"].get<std::int64_t>();
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });

  Json out = Json::object();
  out["safe"] = short_count == 0;
  out["files"] = files;
  out["bytes"] = bytes;
  out["needed"] = needed;
  out["drives"] = Json(drives);
  out["short"] = short_count;
  out["short_paths"] = Json(short_paths);
  return out;
}

void safety(App& app, const Request& req, Response& res) {
  const std::string id = req.matches[1];
  for (const DriveRecord& d : app.agent.volume_records_copy()) {
    if (d.id != id || d.kind != "card") continue;
    try {
      send_json(res, card_safety(app.agent, d));
    } catch (const UserError& e) {
      err(res, e.what(), 409);
    }
    return;
  }
  err(res, "That card is not connected.", 404);
}

// The manifest of the n-th destination (from 0) of a finished, verified copy: every file the
// copy verified there, by its path below the destination folder.
void job_mhl(App& app, const Request& req, Response& res) {
  const std::string id = req.matches[1];
  const std::optional<JobRecord> job = app.agent.db->job(id);
  if (!job || job->mode == "detected") return err(res, "No such copy.", 404);
  if (job->status != "done" || !job->verified)
    return err(res, "Only a copy that finished verified can be exported as ASC MHL.", 409);
  const std::string n = req.has_param("dest") ? req.get_param_value("dest") : "0";
  if (n.empty() || n.size() > 3 ||
      !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return err(res, "\"dest\" must be the number of a destination, from 0.");
  const std::size_t k = std::stoul(n);
  const std::size_t dests = job->dest_paths.size();
  if (k >= dests) return err(res, "This copy has no destination " + n + ".", 404);

  // The job writes one row per destination for each file, in destination order.
  const std::vector<CopyItemRow> rows = app.agent.db->copy_items(id);
  const std::string& root = job->dest_paths[k];
  const std::string prefix = root == "/" ? "/" : root + "/";
  std::vector<MhlFile> files;
  for (std::size_t i = k; i < rows.size(); i += dests) {
    const CopyItemRow& r = rows[i];
    const std::string dest = r.dest.value_or("");
    if (rows.size() % dests != 0 || dest.rfind(prefix, 0) != 0 || !r.checksum)
      return err(res, "The copy log of this copy is incomplete, so it has no ASC MHL list.", 409);
    files.push_back(MhlFile{dest.substr(prefix.size()), r.size.value_or(0), r.mtime, *r.checksum});
  }
  const MhlCreator creator{wall_seconds(), app.agent.machine_name, ORRERY_APP_VERSION,
                           job->operator_name.value_or("")};
  std::string xml;
  try {
    xml = mhl_manifest(creator, files);
  } catch (const UserError& e) {
    return err(res, e.what(), 409);
  }
  res.set_header("Content-Disposition",
                 "attachment; filename=\"" + id + "-" + std::to_string(k + 1) + ".mhl\"");
  res.set_content(xml, "application/xml; charset=utf-8");
}

}  // namespace

void add_safety_routes(App& app) {
  App& a = app;
  a.get("/api/card/<card_id>/safety",
        [&a](const Request& req, Response& res) { safety(a, req, res); });
  a.get("/api/job/<job_id>/mhl", [&a](const Request& req, Response& res) { job_mhl(a, req, res); });
}

}  // namespace orrery
