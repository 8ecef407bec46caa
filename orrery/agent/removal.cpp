// Drive removal (the catalogue forgets a drive; nothing on the drive changes) and the clean-up
// of duplicate drive entries, here and in the cloud.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "orrery/agent/agent.h"
#include "orrery/drives/drives.h"
#include "orrery/util/errors.h"

namespace orrery {
namespace {

// 1500 → "1,500".
std::string with_commas(std::int64_t n) {
  // Groups from the right: for "1234567", commas go where 6 and then 3 digits remain, giving
  // "1,234,567". A negative number keeps its minus sign in front.
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// `removed_drives` without entries for `drive_id` (entries that are not objects go as well).
Json without(const Json& list, const std::string& drive_id) {
  Json out = Json::array();
  // A missing or non-list value gives an empty list.
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id != e.end() && id->is_string() && id->get<std::string>() == drive_id) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace

std::optional<Json> Agent::remove_drive(const std::string& drive_id, bool remember,
                                        const std::string& reason,
                                        const std::optional<std::string>& name) {
  if (drive_id == internal->id)
    throw UserError(
        "This Mac's own disk can't be removed. Change its folders in Settings instead.");
  auto row = db->drive(drive_id);
  // An unknown drive can be removed only when a name is given; otherwise nothing happens and
  // nullopt is returned.
  if (!row && !name) return std::nullopt;
  std::string shown;
  if (row) {
    shown = row->label.value_or("");
    if (shown.empty()) shown = row->volume_name.value_or("");
  }
  // A drive known by no name is named as the user typed it, else by its id.
  if (shown.empty()) shown = name && !name->empty() ? *name : drive_id;

  std::shared_ptr<std::mutex> run_mu;  // of an index run of this drive under way
  {
    std::lock_guard lk(state_mu);
    // Marked before the wait, so a run of this drive that starts from now on is cancelled at once.
    removing.insert(drive_id);
    if (run_id_ == drive_id) {
      run_cancelled_ = true;
      run_mu = run_write_mu_;
    }
  }
  struct Leave {
    Agent* a;
    // Holds a reference to the parameter, which outlives this guard. The destructor clears the
    // mark on every exit, including a throw.
    const std::string& id;
    ~Leave() {
      std::lock_guard lk(a->state_mu);
      a->removing.erase(id);
    }
  } leave{this, drive_id};

  {
    std::unique_lock lk(state_mu);
    // Waits at most removal_wait for the run to leave `indexing`. If it times out, the removal
    // goes on, and the write lock below still keeps it from overlapping the run's writes.
    run_end_cv.wait_for(lk, std::chrono::duration<double>(removal_wait),
                        [&] { return indexing.count(drive_id) == 0; });
  }

  // The watcher is stopped first, so no live events add to the drive while it is being forgotten.
  if (watcher) watcher->unwatch(drive_id);
  {
    std::lock_guard lk(state_mu);
    volumes.erase(drive_id);
    queued.erase(drive_id);
    problems.erase(drive_id);
  }
  if (scrub) scrub->drive_gone(drive_id);

  if (remember) {
    Json entry = Json::object();
    entry["id"] = drive_id;
    entry["name"] = shown;
    entry["removed_at"] = db->now();
    cfg->change([&](Json& values) {
      // Any earlier entry for this id is dropped, so the drive is listed once, at the end, with
      // this removal's time.
      Json list =
          without(values.contains("removed_drives") ? values["removed_drives"] : Json(), drive_id);
      list.push_back(entry);
      values["removed_drives"] = std::move(list);
    });
  }

  std::int64_t count = 0;
  {
    // An index run of the drive writes only while holding its write lock and stops writing once
    // it sees it was cancelled, so nothing it does can outlive these deletions. A run that starts
    // later finds the id in `removing` and writes nothing at all.
    std::unique_lock<std::mutex> write;
    if (run_mu) write = std::unique_lock(*run_mu);
    count = db->forget_drive(drive_id);
  }

  db->event("drive_removed",
            "'" + shown + "' removed from CORVIDA (" + reason + "). " + with_commas(count) +
                " files forgotten; nothing on the drive was changed.",
            drive_id, std::nullopt, count, machine_name);
  log("removed drive " + drive_id + " (" + shown + "): " + reason);

  Json result = Json::object();
  result["id"] = drive_id;
  result["name"] = shown;
  result["files"] = count;
  return result;
}

bool Agent::restore_drive(const std::string& drive_id) {
  // Returns true whether or not the id was in the list.
  cfg->change([&](Json& values) {
    values["removed_drives"] =
        without(values.contains("removed_drives") ? values["removed_drives"] : Json(), drive_id);
  });
  return true;
}

int Agent::_remove_duplicate_drives() {
  try {
    const std::vector<DriveTally> rows = db->external_drives();

    // Groups by (volume name, whole gigabytes rounded half to even), in order of appearance.
    std::vector<std::vector<const DriveTally*>> groups;
    // Maps each key to its group's position, so groups keep the order in which the rows appear.
    std::map<std::pair<std::string, long long>, size_t> index;
    for (const auto& r : rows) {
      // For example, 500,107,862,016 bytes gives about 500.1, which rounds to 500. A drive with no
      // recorded size falls under 0.
      double gb = static_cast<double>(r.drive.total_bytes.value_or(0)) / 1e9;
      auto key = std::make_pair(r.drive.volume_name.value_or(""), std::llround(std::nearbyint(gb)));
      auto [it, fresh] = index.try_emplace(key, groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(&r);
    }

    std::vector<std::string> doomed;
    const auto connected = volumes_copy();
    for (auto& group : groups) {
      if (group.size() < 2) continue;
      const DriveRow& first = group.front()->drive;
      const std::string stable =
          "drv-" + stable_id(first.volume_name.value_or(""), first.total_bytes);
      auto has_files = [](const DriveTally* r) { return r->file_rows > 0; };
      auto has_info = [](const DriveTally* r) {
        return !r->drive.label.value_or("").empty() || !r->drive.location.value_or("").empty();
      };
      // Order: rows with files, then rows with a label or location, then the row with the stable
      // id, then the latest last_seen compared as text. Ties keep their order of appearance.
      std::stable_sort(group.begin(), group.end(), [&](const DriveTally* a, const DriveTally* b) {
        if (has_files(a) != has_files(b)) return has_files(a);
        if (has_info(a) != has_info(b)) return has_info(a);
        bool sa = a->drive.id == stable, sb = b->drive.id == stable;
        if (sa != sb) return sa;
        return a->drive.last_seen.value_or("") > b->drive.last_seen.value_or("");
      });
      // The first row after sorting is always kept. A later row is dropped only if it has no
      // files, no label or location, and is not connected.
      for (size_t i = 1; i < group.size(); ++i) {
        const DriveTally* r = group[i];
        if (!has_files(r) && !has_info(r) && !connected.count(r->drive.id))
          doomed.push_back(r->drive.id);
      }
    }

    for (const auto& id : doomed) db->drop_duplicate_drive(id);
    if (!doomed.empty())
      log("removed " + std::to_string(doomed.size()) + " duplicate drive entries");
    // If a drop throws partway, the catch returns 0 even though earlier drops were already made.
    return static_cast<int>(doomed.size());
  } catch (const std::exception& e) {
    log(std::string("duplicate cleanup failed: ") + e.what());
    return 0;
  }
}

void Agent::_cloud_dedupe() {
  // Returns when the wait reports the stop signal, so a stopping agent sends no request.
  if (stop.wait_for(cloud_dedupe_delay)) return;
  if (!cloud_enabled()) return;
  try {
    const Json answer = sync->dedupe();
    if (!answer.is_object()) return;
    auto it = answer.find("removed");
    // A null, zero, false or empty "removed" value is not logged. Otherwise, for example,
    // {"removed": 3} logs "cloud: removed 3 duplicate drive entries".
    if (it == answer.end() || it->is_null()) return;
    std::string removed;
    if (it->is_number_integer()) {
      if (it->get<std::int64_t>() == 0) return;
      removed = std::to_string(it->get<std::int64_t>());
    } else if (it->is_number()) {
      if (it->get<double>() == 0) return;
      removed = format_double(it->get<double>());
    } else if (it->is_boolean()) {
      if (!it->get<bool>()) return;
      removed = "True";
    } else {
      // An empty string, list or object counts as nothing removed. Any other value is logged as
      // its text or as its JSON.
      if (it->empty()) return;
      removed = it->is_string() ? it->get<std::string>() : dump_json(*it);
    }
    log("cloud: removed " + removed + " duplicate drive entries");
  } catch (const std::exception& e) {
    log(std::string("cloud dedupe skipped: ") + e.what());
  }
}

}  // namespace orrery
