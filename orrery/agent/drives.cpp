// Drive tracking: the volume poll, plugged-in and ejected drives, disk-image entries of earlier
// releases, and the user's own name, place and notes for a drive.
#include <algorithm>
#include <vector>

#include "orrery/agent/agent.h"
#include "orrery/drives/drives.h"
#include "orrery/util/errors.h"

namespace orrery {
namespace {

// A value the user entered: absent and empty both mean none.
std::optional<std::string> given(const std::optional<std::string>& v) {
  // Both an absent value and an empty string become nullopt.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

void Agent::_poll_volumes() {
  while (!stop.is_set()) {
    try {
      scan_volumes();
    } catch (const std::exception& e) {
      log(std::string("volume scan error: ") + e.what());
    }
    // Scans about every 4 seconds. wait_for returns true once `stop` is set, so the loop ends
    // without waiting for a full interval. A failed scan is logged and the loop keeps going.
    if (stop.wait_for(4)) break;
  }
}

void Agent::scan_volumes() {
  std::vector<std::string> images;
  std::vector<DriveRecord> listed = mounted_volumes(*cfg, db.get(), &images);
  // Keyed by id in the order ids first appear. Two volumes with one id are a drive and its
  // clone: merged, each would take the other's files, so one is kept and the other set aside.
  std::vector<std::string> order;
  std::map<std::string, DriveRecord> found;
  // A clone stays set aside while it stays connected, also once the original has gone.
  const std::vector<SetAside> before = set_aside_copy();
  std::vector<SetAside> aside;
  for (auto& d : listed) {
    // A volume already set aside at the same mount point with the same id stays aside without
    // being compared again.
    auto was = std::find_if(before.begin(), before.end(), [&](const SetAside& b) {
      return b.path == d.mount_point && b.id == d.id;
    });
    if (was != before.end()) {
      aside.push_back(*was);
      continue;
    }
    auto it = found.find(d.id);
    if (it == found.end()) {
      order.push_back(d.id);
      found.emplace(d.id, std::move(d));
      continue;
    }
    // When the new volume is the original, the two are swapped so `found` keeps the original and
    // `d` is set aside. For example, with a drive at /Volumes/A connected, a clone at /Volumes/B
    // with its id gives _is_original(B, A) false, so B is set aside.
    if (_is_original(d, it->second)) std::swap(d, it->second);
    const DriveRecord& kept = it->second;
    aside.push_back({d.mount_point, d.display_name(), d.id,
                     "\"" + d.display_name() + "\" at " + d.mount_point +
                         " carries the same CORVIDA drive id as \"" + kept.display_name() +
                         "\" at " + kept.mount_point +
                         ", so one was probably copied from the other. It is not catalogued, so "
                         "that neither drive takes the other's files. To catalogue it as a drive "
                         "of its own, delete the file " +
                         MARKER + " at its top level and connect it again."});
  }
  {
    // Only volumes newly set aside are logged, outside the lock. set_aside_ is replaced as a
    // whole, so entries for disconnected volumes drop out.
    for (const SetAside& a : aside)
      if (std::none_of(before.begin(), before.end(),
                       [&](const SetAside& b) { return b.path == a.path && b.id == a.id; }))
        log("set aside " + a.path + ": it carries the drive id " + a.id + " of another volume");
    std::lock_guard lk(state_mu);
    set_aside_ = aside;
  }

  _forget_disk_images(images);

  for (const auto& id : order) {
    {
      std::lock_guard lk(state_mu);
      // Already connected ids are skipped. The record is then built and written outside the lock,
      // as database calls may not run under it.
      if (volumes.count(id)) continue;
    }
    // Every id in `order` was put into `found`, so operator[] never adds an empty record here.
    auto rec = std::make_shared<DriveRecord>(found[id]);
    rec->last_seen = db->now();
    _with_label(rec);
    {
      std::lock_guard lk(state_mu);
      volumes[id] = rec;
    }
    // Cards are written to the catalogue and announced. They are not pushed, watched, indexed,
    // scrubbed or checked for duplicates.
    if (rec->kind == "card") {
      db->upsert_drive(*rec);
      db->event("mount", "Camera card '" + rec->volume_name + "' inserted", id, rec->total_bytes,
                std::nullopt, machine_name);
      continue;
    }
    db->upsert_drive(*rec);
    db->push_drive(id, machine_id);
    std::string name;
    {
      std::lock_guard lk(state_mu);
      name = rec->display_name();
    }
    db->event("mount", "'" + name + "' connected to " + machine_name, id, rec->free_bytes,
              std::nullopt, machine_name);
    if (watcher) watcher->watch(rec, {});
    _queue_index(id);
    if (scrub) scrub->drive_plugged(id);
    // Runs after each newly connected drive, not once per scan.
    _remove_duplicate_drives();
  }

  // Iterates over a copy, so the loop can re-lock state_mu and erase from `volumes`.
  for (const auto& [id, _] : volumes_copy()) {
    if (found.count(id)) continue;
    // Taken out of `volumes` first: a drive that remove_drive took meanwhile is not announced.
    std::shared_ptr<DriveRecord> rec;
    std::string name;
    {
      std::lock_guard lk(state_mu);
      auto it = volumes.find(id);
      if (it == volumes.end()) continue;
      rec = it->second;
      name = rec->display_name();
      volumes.erase(it);
    }
    if (watcher) watcher->unwatch(id);
    if (scrub) scrub->drive_gone(id);
    // A card leaves the catalogue when removed. Other drives stay, marked as ejected.
    if (rec->kind == "card") {
      db->delete_drive(id);
      continue;
    }
    db->mark_ejected(id);
    db->push_drive(id, machine_id);
    db->event("eject", "'" + name + "' disconnected", id, std::nullopt, std::nullopt, machine_name);
  }
}

bool Agent::_is_original(const DriveRecord& a, const DriveRecord& b) {
  // The one already connected under the id, else the one whose volume the catalogue knows.
  {
    std::lock_guard lk(state_mu);
    auto it = volumes.find(a.id);
    // When the id is already connected, `a` is the original only if it sits at that drive's mount
    // point.
    if (it != volumes.end()) return it->second->mount_point == a.mount_point;
  }
  const auto row = db->drive(a.id);
  const std::optional<std::string> known = row ? row->volume_uuid : std::nullopt;
  // With no catalogue row or no recorded UUID this is false, so the first-listed volume stays
  // kept.
  return known && a.volume_uuid == known && b.volume_uuid != known;
}

std::vector<Agent::SetAside> Agent::set_aside_copy() {
  std::lock_guard lk(state_mu);
  return set_aside_;
}

std::shared_ptr<DriveRecord> Agent::_with_label(std::shared_ptr<DriveRecord> drive) {
  auto row = db->drive(drive->id);
  if (row) {
    std::lock_guard lk(state_mu);
    drive->label = row->label;
    drive->location = row->location;
    drive->info_known = true;
  }
  return drive;
}

void Agent::_forget_disk_images(const std::vector<std::string>& mounts) {
  for (const auto& mount : mounts) {
    // Each image mount is handled once while it stays mounted, even when its cleanup failed.
    if (!images_seen.insert(mount).second) continue;
    try {
      Json info = _diskutil(mount);
      std::string uuid;
      for (const char* key : {"VolumeUUID", "DiskUUID"}) {
        auto it = info.find(key);
        if (it != info.end() && it->is_string() && !it->get<std::string>().empty()) {
          uuid = it->get<std::string>();
          break;
        }
      }
      // When neither key yields a non-empty string, "-" is passed on as the UUID.
      if (uuid.empty()) uuid = "-";
      // remember is false for these removals.
      for (const auto& id : db->image_drive_ids(uuid, mount)) remove_drive(id, false, "disk image");
    } catch (const std::exception& e) {
      log("disk image cleanup failed for " + mount + ": " + e.what());
    }
  }
  // Only mounts present in this scan stay in images_seen, so an image that is ejected and mounted
  // again is handled again.
  std::set<std::string> keep;
  for (const auto& m : mounts)
    if (images_seen.count(m)) keep.insert(m);
  images_seen = std::move(keep);
}

void Agent::set_drive_info(const std::string& drive_id, const std::optional<std::string>& label,
                           const std::optional<std::string>& location,
                           const std::optional<std::string>& notes) {
  auto l = given(label), loc = given(location), n = given(notes);
  // The catalogue gets the values with empty strings turned into none.
  db->set_drive_info(drive_id, l, loc, n);
  // The connected drive's shared record is updated under state_mu, because drive_name and the
  // snapshots read its label under that lock.
  std::lock_guard lk(state_mu);
  auto it = volumes.find(drive_id);
  if (it != volumes.end()) {
    it->second->label = label;
    it->second->location = location;
    it->second->info_known = true;
  }
}

}  // namespace orrery
