// Deletion tracking: where the things that vanished from a drive went, the deletion records and
// feed lines for them, and what later happens to items in the Trash.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <unordered_set>

#include "orrery/db/db.h"
#include "orrery/util/fs.h"
#include "orrery/util/text.h"
#include "orrery/watcher/watcher.h"

namespace orrery {
namespace {

// False for an empty string, so an empty number part never matches.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Entries of a folder, in listing order; nothing when it cannot be listed.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> out;
  // closedir runs when d leaves scope, including on early returns.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  return out;
}

bool is_real_dir(const std::string& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link to a folder is not counted.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The name a freedesktop Trash gives a second item of the same name: "{part before the first
// dot}.{n}{the rest}".
bool numbered_twin(std::string_view entry, std::string_view name) {
  // Example: the name "photo.tar.gz" splits into head "photo" and tail ".tar.gz", and the entry
  // "photo.2.tar.gz" matches because the middle "2" is all digits. The length check requires at
  // least one character between head and tail.
  auto dot = name.find('.');
  std::string_view head = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view tail = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (entry.size() <= head.size() + 1 + tail.size()) return false;
  if (!entry.starts_with(head) || entry[head.size()] != '.' || !entry.ends_with(tail)) return false;
  return all_digits(entry.substr(head.size() + 1, entry.size() - head.size() - 1 - tail.size()));
}

std::string user_trash_files() {
  // XDG_DATA_HOME is used only when it holds an absolute path; otherwise the base is
  // ~/.local/share.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base =
      (xdg && *xdg == '/') ? std::string(xdg) : join_path(home_dir(), ".local/share");
  return join_path(base, "Trash/files");
}

}  // namespace

// Backslashes become slashes and a trailing slash is added, so a marker ending in a slash can also
// match a path that names the trash folder itself.
bool in_trash(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p.back() != '/') p.push_back('/');
  for (const char* m : TRASH_MARKERS)
    if (p.find(m) != std::string::npos) return true;
  return false;
}

// True only for an item directly inside a trash folder, not the folder itself or anything deeper;
// the first trash component met decides. Example: "/mnt/x/.Trashes/501/a.txt" has rest 2 after
// ".Trashes", so true; "/m/.Trash-1000/files/d/e" has rest 3, so false.
bool trash_item(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto parts = split(rstrip_char(p, '/'), '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& c = parts[i];
    const std::size_t rest = parts.size() - i - 1;
    auto at = [&](std::size_t k) -> const std::string& { return parts[i + 1 + k]; };
    if (c == ".Trashes" || c == "$RECYCLE.BIN") return rest == 2;  // {user}/{item}
    if (c.starts_with(".Trash-")) return rest == 2 && at(0) == "files";
    if (c == ".Trash") {
      // A number after .Trash means the shared layout {uid}/files/{item}. Otherwise .Trash holds
      // its items directly.
      if (rest >= 1 && all_digits(at(0))) return rest == 3 && at(1) == "files";
      return rest == 1;
    }
    // A bare "Trash" counts only as .local/share/Trash; i >= 2 keeps the look-back inside the
    // vector.
    if (c == "Trash" && i >= 2 && parts[i - 1] == "share" && parts[i - 2] == ".local")
      return rest == 2 && at(0) == "files";
  }
  return false;
}

// Collects, in this order, the per-user subfolders of the drive's .Trashes and $RECYCLE.BIN, the
// drive's freedesktop folders for the effective uid, ~/.Trash, and the user's own Trash/files.
// Only the last is checked for a duplicate. With no mount, m is empty and the drive paths start at
// the root.
std::vector<std::string> trash_dirs(const std::optional<std::string>& mount) {
  std::string m = rstrip_char(mount.value_or(""), '/');
  std::vector<std::string> out;
  for (const char* bin : {"/.Trashes", "/$RECYCLE.BIN"}) {
    std::string dir = m + bin;
    for (const auto& n : list_names(dir)) {
      std::string p = join_path(dir, n);
      if (is_real_dir(p)) out.push_back(std::move(p));
    }
  }
  // The freedesktop Trash folders at the drive's top: per user, or per user inside a shared one.
  const std::string uid = std::to_string(::geteuid());
  for (std::string dir : {m + "/.Trash-" + uid + "/files", m + "/.Trash/" + uid + "/files"})
    if (is_real_dir(dir)) out.push_back(std::move(dir));
  std::string home = home_dir();
  if (!home.empty()) {
    std::string mac = join_path(home, ".Trash");
    if (is_dir(mac)) out.push_back(mac);
  }
  std::string own = user_trash_files();
  if (is_dir(own) && std::find(out.begin(), out.end(), own) == out.end()) out.push_back(own);
  return out;
}

// The Trash folders of a drive with their entries in listing order, read once.
struct DriveWatcher::TrashListing {
  // Lists every folder once, at construction. Later finds use this snapshot, so items trashed
  // afterwards are not seen.
  explicit TrashListing(const std::optional<std::string>& mount) {
    for (auto& dir : trash_dirs(mount)) {
      auto names = list_names(dir);
      std::unordered_set<std::string> set(names.begin(), names.end());
      folders.push_back(Folder{std::move(dir), std::move(names), std::move(set)});
    }
  }

  // Tries each folder in trash_dirs order with three forms: the exact name, the stem followed by a
  // space and the same extension, then a numbered twin. Example: "report.pdf" also matches "report
  // 2.pdf" or "report.3.pdf". An earlier folder's loose match wins over a later folder's exact
  // one.
  std::optional<std::string> find(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    // Stem and extension as the file browser splits them: leading dots are not an extension.
    std::string stem = name, ext;
    auto dot = name.rfind('.');
    // Requiring a non-dot before the last dot keeps names like ".bashrc" whole, with an empty
    // extension.
    if (dot != std::string::npos && name.find_first_not_of('.') < dot) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
    const std::string spaced = stem + " ";
    for (const auto& f : folders) {
      // The set gives constant-time exact lookup. The two looser passes walk the names in listing
      // order.
      if (f.set.count(name)) return join_path(f.dir, name);
      for (const auto& n : f.names)
        if (n.starts_with(spaced) && n.ends_with(ext)) return join_path(f.dir, n);
      for (const auto& n : f.names)
        if (numbered_twin(n, name)) return join_path(f.dir, n);
    }
    return std::nullopt;
  }

  struct Folder {
    std::string dir;
    std::vector<std::string> names;
    std::unordered_set<std::string> set;
  };
  std::vector<Folder> folders;
};

// Lists the trash folders afresh on every call, whereas record_gone shares one listing per mount
// point.
std::optional<std::string> find_in_trash(const std::optional<std::string>& mount,
                                         const std::string& name) {
  if (name.empty()) return std::nullopt;
  return DriveWatcher::TrashListing(mount).find(name);
}

// Records where a path was moved, so the next classification of that path on that drive reports
// "trash" without searching.
void DriveWatcher::trashed(const DriveRecord& drive, const std::string& src,
                           const std::string& trash_path) {
  std::lock_guard g(lock_);
  trash_hint_[join_key({drive.id, src})] = trash_path;
}

void DriveWatcher::restored(const DriveRecord& drive, const std::string& trash_path,
                            const std::string& dest) {
  // Trailing slashes are stripped first so that a folder path still yields its own name.
  std::string name(base_name(rstrip_char(dest, '/')));
  db_.mark_restored(drive.id, trash_path, name);
  db_.event("restored", name + " was put back from the Trash on " + ctx_.drive_name(drive),
            drive.id, std::nullopt, std::nullopt, ctx_.machine_name());
}

// Collects Trash paths per drive in first-reported order until _report_emptied takes them.
void DriveWatcher::emptied(const DriveRecord& drive, const std::string& trash_path) {
  std::lock_guard g(lock_);
  for (auto& [id, paths] : emptied_)
    if (id == drive.id) {
      paths.push_back(trash_path);
      return;
    }
  emptied_.emplace_back(drive.id, std::vector<std::string>{trash_path});
}

// The batch is swapped out under the lock, so database writes and events run without holding it.
// The drive is named by its non-empty label, else its volume name, else its id; 1 path reads "1
// item", 3 read "3 items".
void DriveWatcher::_report_emptied() {
  std::vector<std::pair<std::string, std::vector<std::string>>> batch;
  {
    std::lock_guard g(lock_);
    batch.swap(emptied_);
  }
  for (const auto& [drive_id, paths] : batch) {
    db_.mark_emptied(drive_id, paths);
    std::string name = drive_id;
    if (auto row = db_.drive(drive_id)) {
      if (row->label && !row->label->empty())
        name = *row->label;
      else if (row->volume_name)
        name = *row->volume_name;
    }
    const auto n = static_cast<std::int64_t>(paths.size());
    db_.event("trash_emptied",
              "The Trash was emptied on " + name + " (" + std::to_string(n) + " item" +
                  (n == 1 ? "" : "s") + " gone for good)",
              drive_id, std::nullopt, n, ctx_.machine_name());
  }
}

// A file counts as moved when a file of the same name and size arrived on a different drive less
// than MOVED_WITHIN_SECONDS ago; that arrival's drive name is returned. Arrivals on the same drive
// never count.
std::optional<std::string> DriveWatcher::_moved_to(const std::string& drive_id,
                                                   const std::string& name, std::int64_t size) {
  const double t = now();
  std::lock_guard g(arrivals_mu_);
  auto it = arrivals_.find(join_key({name, std::to_string(size)}));
  if (it == arrivals_.end() || it->second.drive_id == drive_id ||
      t - it->second.at >= MOVED_WITHIN_SECONDS)
    return std::nullopt;
  return it->second.drive_name;
}

DriveWatcher::Classification DriveWatcher::classify(const DriveRecord& drive,
                                                    const std::string& path,
                                                    const std::string& rel_path,
                                                    const std::string& item, std::int64_t size,
                                                    const std::string& default_how) {
  return classify_with(drive, path, rel_path, item, size, default_how, nullptr);
}

// Checks evidence in this order: a hint left by trashed(), then a match in the Trash listing, then
// (for single files only) a matching arrival on another drive, and otherwise default_how. When
// listings is given, each mount point is listed once and reused.
DriveWatcher::Classification DriveWatcher::classify_with(
    const DriveRecord& drive, const std::string& path, const std::string& rel_path,
    const std::string& item, std::int64_t size, const std::string& default_how,
    std::map<std::string, TrashListing>* listings) {
  std::string name(base_name(rstrip_char(rel_path, '/')));
  std::optional<std::string> hint;
  {
    std::lock_guard g(lock_);
    auto it = trash_hint_.find(join_key({drive.id, path}));
    if (it != trash_hint_.end()) {
      // The hint is consumed, so it applies to one classification only.
      hint = std::move(it->second);
      trash_hint_.erase(it);
    }
  }
  if (hint) return {"trash", hint, std::nullopt};
  std::optional<std::string> found;
  // An empty name skips the Trash search.
  if (!name.empty()) {
    if (listings) {
      auto it = listings->find(drive.mount_point);
      if (it == listings->end())
        it = listings->emplace(drive.mount_point, TrashListing(drive.mount_point)).first;
      found = it->second.find(name);
    } else {
      found = TrashListing(drive.mount_point).find(name);
    }
  }
  if (found) return {"trash", found, std::nullopt};
  if (item == "file") {
    if (auto to = _moved_to(drive.id, name, size)) return {"moved", std::nullopt, to};
  }
  return {default_how, std::nullopt, std::nullopt};
}

namespace {

// One deletion record, before it is stored.
struct GoneRec {
  std::shared_ptr<DriveRecord> drive;
  std::string folder, name, item;
  std::int64_t files = 1, bytes = 0;
  std::string how;
  std::optional<std::string> trash_path, moved_to;
};

// Splits the path at its last slash into folder and name. A "files" entry keeps rel_path as its
// folder and is named by its count, e.g. "40 files".
GoneRec gone_rec(const GoneEntry& g, const DriveWatcher::Classification& c) {
  GoneRec r;
  r.drive = g.drive;
  std::string rel = rstrip_char(g.rel_path, '/');
  auto slash = rel.rfind('/');
  if (g.item == "files") {
    r.folder = g.rel_path;
    r.name = std::to_string(g.files) + " files";
  } else if (slash == std::string::npos) {
    r.name = rel;
  } else {
    r.folder = rel.substr(0, slash);
    r.name = rel.substr(slash + 1);
  }
  r.item = g.item;
  r.files = g.files;
  r.bytes = g.bytes;
  r.how = c.how;
  r.trash_path = c.trash_path;
  r.moved_to = c.moved_to;
  return r;
}

// Files of one folder that went the same way are one group, and a group of more than `over`
// files one "files" record; anything else stands alone.
std::vector<GoneRec> grouped(const std::vector<GoneRec>& recs, std::size_t over) {
  // Groups keep the order of their first member. Only single files are grouped, keyed by drive,
  // way, folder and destination; the "1"/"0" prefix keeps an absent destination apart from any
  // real name.
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::string, std::size_t> group_of;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const GoneRec& r = recs[i];
    if (r.item != "file") {
      groups.push_back({i});
      continue;
    }
    std::string k =
        join_key({r.drive->id, r.how, r.folder, r.moved_to ? "1" + *r.moved_to : std::string("0")});
    auto [it, fresh] = group_of.emplace(k, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::vector<GoneRec> out;
  for (const auto& grp : groups) {
    // Example: with over = 3, four files trashed from one folder become one "4 files" record with
    // their bytes summed, while three stay as three records. The merged record drops trash_path,
    // since one path cannot stand for all of them.
    if (recs[grp.front()].item == "file" && grp.size() > over) {
      GoneRec r = recs[grp.front()];
      r.item = "files";
      r.name = std::to_string(grp.size()) + " files";
      r.files = static_cast<std::int64_t>(grp.size());
      r.bytes = 0;
      for (auto i : grp) r.bytes += recs[i].bytes;
      r.trash_path.reset();
      out.push_back(std::move(r));
    } else {
      for (auto i : grp) out.push_back(recs[i]);
    }
  }
  return out;
}

Json deletion_json(const GoneRec& r, const std::string& machine_name) {
  Json rec = Json::object();
  rec["drive_id"] = r.drive->id;
  rec["folder"] = r.folder;
  rec["name"] = r.name;
  rec["item"] = r.item;
  rec["files"] = r.files;
  rec["bytes"] = r.bytes;
  rec["how"] = r.how;
  // Absent optionals are stored as JSON null.
  rec["trash_path"] = r.trash_path ? Json(*r.trash_path) : Json(nullptr);
  rec["moved_to"] = r.moved_to ? Json(*r.moved_to) : Json(nullptr);
  rec["machine_name"] = machine_name;
  return rec;
}

// The activity line of the `n` files of one drive that went the way `first` went.
std::string gone_message(const GoneRec& first, std::int64_t n, bool only_one_that_way,
                         const std::string& drive_name) {
  std::string what;
  // A single file is named by itself. Otherwise the files are counted, and a folder is named in
  // parentheses only when it is the one record that went that way.
  if (n == 1 && first.item == "file") {
    what = first.name;
  } else {
    what = std::to_string(n) + " files";
    if (first.item == "folder" && only_one_that_way) what += " (folder " + first.name + ")";
  }
  if (first.how == "trash") return what + " moved to the Trash on " + drive_name;
  if (first.how == "moved")
    return what + " moved from " + drive_name + " to " + first.moved_to.value_or("");
  if (first.how == "missing")
    return what + " no longer on " + drive_name + " (found missing when it was scanned)";
  // Any other way, including the default, reads as deleted for good.
  return what + " deleted for good from " + drive_name;
}

}  // namespace

// Classifies every entry, merges large same-folder groups, stores each resulting record, then
// writes one feed line per drive, way and destination.
void DriveWatcher::record_gone(const std::vector<GoneEntry>& gone, const std::string& default_how) {
  std::vector<GoneRec> recs;
  recs.reserve(gone.size());
  // Thousands of files may go at once: each drive's Trash folders are listed once for all.
  std::map<std::string, TrashListing> listings;
  for (const auto& g : gone)
    recs.push_back(gone_rec(
        g, classify_with(*g.drive, g.path, g.rel_path, g.item, g.bytes, default_how, &listings)));
  const std::vector<GoneRec> final_recs = grouped(recs, GROUP_OVER);

  // Stored one by one; summed per drive and way for the activity feed.
  struct Summary {
    std::shared_ptr<DriveRecord> drive;
    std::size_t first = 0;
    std::int64_t files = 0, bytes = 0;
  };
  std::vector<Summary> sums;
  std::map<std::string, std::size_t> sum_of;
  for (std::size_t i = 0; i < final_recs.size(); ++i) {
    const GoneRec& r = final_recs[i];
    db_.add_deletion(deletion_json(r, ctx_.machine_name()));
    std::string k =
        join_key({r.drive->id, r.how, r.moved_to ? "1" + *r.moved_to : std::string("0")});
    auto [it, fresh] = sum_of.emplace(k, sums.size());
    if (fresh) sums.push_back(Summary{r.drive, i, 0, 0});
    sums[it->second].files += r.files;
    sums[it->second].bytes += r.bytes;
  }

  for (const auto& s : sums) {
    const GoneRec& first = final_recs[s.first];
    // Counts records of that way across all drives; the folder is named only when there is exactly
    // one.
    const auto same_how = std::count_if(final_recs.begin(), final_recs.end(),
                                        [&](const GoneRec& r) { return r.how == first.how; });
    const std::string msg = gone_message(first, s.files, same_how == 1, ctx_.drive_name(*s.drive));
    db_.event(first.how == "trash" ? "files_trashed" : "files_removed", msg, first.drive->id,
              s.bytes, s.files, ctx_.machine_name());
  }
}

}  // namespace orrery
