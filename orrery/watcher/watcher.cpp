// Watching drives: the handlers given to the event source, filtering changes into the pending
// map, and the flush that applies them to the catalogue.
#include "orrery/watcher/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/platform/native.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/text.h"
#include "orrery/util/time.h"

namespace orrery {
namespace {

std::string mount_of(const DriveRecord& drive) {
  return rstrip_char(drive.mount_point, '/');
}

// Whether `path` lies on the drive (below its mount point, or anywhere for a drive at "/").
bool on_drive(std::string_view mount, std::string_view path) {
  if (mount.empty()) return true;
  return path.size() >= mount.size() && path.compare(0, mount.size(), mount) == 0 &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

std::string rel_of(std::string_view mount, std::string_view path) {
  std::string_view rest = path;
  if (!mount.empty() && rest.substr(0, mount.size()) == mount) rest.remove_prefix(mount.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

// Length in characters, as the order of the flush counts it (continuation bytes not counted).
std::size_t char_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<dev_t> device_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// The user's own freedesktop Trash, where items of the file system holding the home folder go.
std::string home_trash_files() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base =
      (xdg && *xdg == '/') ? std::string(xdg) : join_path(home_dir(), ".local/share");
  return join_path(base, "Trash/files");
}

}  // namespace

std::string join_key(std::initializer_list<std::string_view> parts) {
  std::string k;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) k.push_back('\0');
    k.append(part);
    first = false;
  }
  return k;
}

// What the event source calls for one drive: every folder registered for the drive shares it.
class DriveWatcher::Handler final : public FsEventHandler {
 public:
  Handler(DriveWatcher& w, std::shared_ptr<DriveRecord> drive) : w_(w), drive_(std::move(drive)) {}

  void on_any_event(const FsEvent& e) override {
    try {
      w_.on_any_event(drive_, e);
    } catch (const std::exception& ex) {
      w_.ctx_.log("watcher event error: " + describe_error(ex));
    }
  }

  // Changes were lost: only a full index can tell what they were.
  void on_events_lost() override {
    w_.ctx_.log("watcher missed changes on " + w_.ctx_.drive_name(*drive_) +
                " (too many at once); indexing it again");
    w_.ctx_.request_index(drive_->id);
  }

 private:
  DriveWatcher& w_;
  std::shared_ptr<DriveRecord> drive_;
};

DriveWatcher::DriveWatcher(DB& db, std::shared_ptr<Settings> settings, AgentServices& ctx,
                           std::unique_ptr<EventSource> observer)
    : db_(db),
      settings_(std::move(settings)),
      ctx_(ctx),
      observer_(observer ? std::move(observer) : make_event_source()),
      clock_(wall_seconds),
      ignore_roots_(std::make_shared<const std::set<std::string>>()) {}

DriveWatcher::~DriveWatcher() {
  stop_.set();
  if (flush_thread_.joinable()) flush_thread_.join();
  try {
    observer_->stop();
  } catch (...) {
  }
}

void DriveWatcher::set_clock(std::function<double()> clock) {
  clock_ = std::move(clock);
}
void DriveWatcher::set_flush_interval(double seconds) {
  flush_interval_ = seconds;
}

void DriveWatcher::start() {
  observer_->set_log([this](std::string_view line) { ctx_.log(line); });
  observer_->start();
  if (!flush_thread_.joinable()) {
    flush_thread_ = std::thread([this] {
      set_thread_name("watch-flush");
      _loop();
    });
  }
}

void DriveWatcher::stop() {
  stop_.set();
}

void DriveWatcher::stop_observer() {
  observer_->stop();
}

void DriveWatcher::_loop() {
  while (!stop_.wait_for(flush_interval_)) {
    try {
      flush();
    } catch (const std::exception& e) {
      ctx_.log("watcher flush error: " + describe_error(e));
    }
  }
}

bool DriveWatcher::watching(const std::string& drive_id) {
  std::lock_guard g(watches_mu_);
  return watches_.count(drive_id) > 0;
}

std::size_t DriveWatcher::pending_count() {
  std::lock_guard g(lock_);
  return pending_.size();
}

void DriveWatcher::watch(std::shared_ptr<DriveRecord> drive, std::vector<std::string> roots) {
  if (!drive || drive->kind == "card") return;
  std::uint64_t generation;
  {
    std::lock_guard g(watches_mu_);
    if (watches_.count(drive->id)) return;
    generation = next_generation_++;
    auto& st = watches_[drive->id];
    st.generation = generation;
    st.dev = device_of(drive->mount_point);
  }
  if (roots.empty()) roots = {drive->mount_point};

  auto handler = std::make_shared<Handler>(*this, drive);
  std::vector<std::int64_t> handles;
  std::vector<std::string> watched;
  for (const auto& root : roots) {
    if (!is_dir(root)) continue;
    try {
      handles.push_back(observer_->schedule(handler, root));
      watched.push_back(rstrip_char(root, '/'));
    } catch (const std::exception& e) {
      ctx_.log("watch failed " + root + ": " + e.what());
    }
  }
  // Items trashed from a folder on the home folder's file system go to the user's own Trash,
  // outside the drive's roots: watch it for this drive too, so moves into it and out of it pair.
  std::string home_trash = home_trash_files();
  auto trash_dev = device_of(home_trash);
  if (trash_dev && is_dir(home_trash)) {
    bool inside = false, same_fs = false;
    for (const auto& r : watched) {
      inside = inside || home_trash == r || home_trash.starts_with(r == "/" ? r : r + "/");
      same_fs = same_fs || device_of(r) == trash_dev;
    }
    if (same_fs && !inside) {
      try {
        handles.push_back(observer_->schedule(handler, home_trash));
      } catch (const std::exception&) {
        // Without it, items in that Trash are still found by name.
      }
    }
  }

  bool kept = false;
  {
    std::lock_guard g(watches_mu_);
    auto it = watches_.find(drive->id);
    if (it != watches_.end() && it->second.generation == generation) {
      it->second.handles = handles;
      kept = true;
    }
  }
  if (!kept) {  // unwatched while registering
    for (auto h : handles) {
      try {
        observer_->unschedule(h);
      } catch (...) {
      }
    }
  }
}

void DriveWatcher::unwatch(const std::string& drive_id) {
  {
    std::lock_guard g(lock_);
    std::vector<Pending> kept;
    kept.reserve(pending_.size());
    pending_at_.clear();
    for (auto& p : pending_) {
      if (p.drive->id == drive_id) continue;
      pending_at_[join_key({p.drive->id, p.path})] = kept.size();
      kept.push_back(std::move(p));
    }
    pending_.swap(kept);
  }
  std::vector<std::int64_t> handles;
  {
    std::lock_guard g(watches_mu_);
    auto it = watches_.find(drive_id);
    if (it == watches_.end()) return;
    handles = std::move(it->second.handles);
    watches_.erase(it);
  }
  for (auto h : handles) {
    try {
      observer_->unschedule(h);
    } catch (...) {
    }
  }
}

void DriveWatcher::set_ignored(const std::string& root, bool on) {
  std::lock_guard g(ignore_mu_);
  auto next = std::make_shared<std::set<std::string>>(*ignore_roots_);
  if (on)
    next->insert(root);
  else
    next->erase(root);
  ignore_roots_ = std::move(next);
}

std::shared_ptr<const SkipRules> DriveWatcher::rules() {
  // Events come by the thousand; the four lists are read again at most once a second.
  double t = steady_seconds();
  std::lock_guard g(rules_mu_);
  if (!rules_ || t - rules_at_ >= 1.0) {
    rules_ = std::make_shared<const SkipRules>(*settings_);
    rules_at_ = t;
  }
  return rules_;
}

void DriveWatcher::on_any_event(const std::shared_ptr<DriveRecord>& drive, const FsEvent& e) {
  const bool moved = e.type == "moved";
  if (e.is_directory && !moved && e.type != "deleted") return;
  const bool has_dest = moved && !e.dest_path.empty();
  // A folder registered for this drive outside it (the home Trash) also hears other drives.
  const std::string mount = mount_of(*drive);
  if (!on_drive(mount, e.src_path) && !(has_dest && on_drive(mount, e.dest_path))) return;

  const bool src_trash = in_trash(e.src_path);
  const bool dest_trash = has_dest && in_trash(e.dest_path);
  if (has_dest && dest_trash && !src_trash) {
    trashed(*drive, e.src_path, e.dest_path);
    touch(drive, e.src_path, e.is_directory);
    return;
  }
  if (has_dest && src_trash && !dest_trash) {
    restored(*drive, e.src_path, e.dest_path);
    touch(drive, e.dest_path, e.is_directory);
    return;
  }
  if (src_trash) {
    // Only items put into the Trash are counted, not what lay inside them; a Trash that empties
    // by first moving items aside ("expunged") is emptied by that move.
    if (trash_item(e.src_path) &&
        (e.type == "deleted" || (has_dest && e.dest_path.find("/expunged/") != std::string::npos)))
      emptied(*drive, e.src_path);
    return;
  }
  touch(drive, e.src_path, e.is_directory);
  if (has_dest) touch(drive, e.dest_path, e.is_directory);
}

void DriveWatcher::touch(const std::shared_ptr<DriveRecord>& drive, const std::string& path,
                         bool is_dir) {
  auto r = rules();
  std::string_view name = base_name(path);
  if (r->should_skip(name)) return;
  const std::string mount = mount_of(*drive);
  if (!on_drive(mount, path)) return;
  std::string rel = rel_of(mount, path);
  if (r->in_skipped_dir(rel) || (is_dir && r->skip_dir(name))) return;

  std::shared_ptr<const std::set<std::string>> ignored;
  {
    std::lock_guard g(ignore_mu_);
    ignored = ignore_roots_;
  }
  if (!ignored->empty()) {
    std::string real = real_path(path);
    for (const auto& root : *ignored) {
      std::string base = rstrip_char(root, '/') + "/";
      if (real == root || real.starts_with(base)) return;
    }
  }

  std::string key = join_key({drive->id, path});
  std::lock_guard g(lock_);
  auto it = pending_at_.find(key);
  if (it != pending_at_.end()) {
    pending_[it->second] = Pending{drive, path, is_dir};
  } else {
    pending_at_.emplace(std::move(key), pending_.size());
    pending_.push_back(Pending{drive, path, is_dir});
  }
}

bool DriveWatcher::same_volume(const std::string& drive_id, const DriveRecord& drive) {
  std::optional<dev_t> dev;
  {
    std::lock_guard g(watches_mu_);
    auto it = watches_.find(drive_id);
    if (it == watches_.end()) return false;
    dev = it->second.dev;
  }
  return !dev || device_of(drive.mount_point) == dev;
}

// What one flush gathers as it goes through the pending paths.
struct DriveWatcher::Flush {
  // Files written, announced once the unit has ended: a burst saves its job and the arrivals go
  // to other components, neither of which may happen while the unit holds the writers' lock.
  struct Arrived {
    std::shared_ptr<DriveRecord> drive;
    std::string path, rel;
    std::int64_t size;
    bool is_new;
    bool announce;  // a file of its own (not found in a folder walk): arrivals and thumbnails
  };

  // Per drive, once: still watched, and still the volume that was watched. A drive that was
  // unplugged takes its paths with it; they are not deletions.
  std::map<std::string, bool> usable;
  std::map<std::string, std::size_t> dropped;
  std::vector<std::shared_ptr<DriveRecord>> touched;
  std::set<std::string> touched_ids;
  std::vector<GoneEntry> gone;
  std::vector<std::string> swept;     // drive id + NUL + folder prefix already cleared
  std::map<std::string, bool> folds;  // per drive: its file system compares names without case
  std::vector<Arrived> arrived;

  void touch(const std::shared_ptr<DriveRecord>& d) {
    if (touched_ids.insert(d->id).second) touched.push_back(d);
  }
};

bool DriveWatcher::flush_usable(Flush& f, const std::string& id, const DriveRecord& drive) {
  auto u = f.usable.find(id);
  if (u == f.usable.end()) {
    const bool watched = watching(id);
    const bool ok = watched && same_volume(id, drive);
    u = f.usable.emplace(id, ok).first;
    if (watched && !ok) f.dropped[id] = 0;
  }
  if (!u->second && f.dropped.count(id)) ++f.dropped[id];
  return u->second;
}

void DriveWatcher::flush_file(Flush& f, const Pending& e, const std::string& rel,
                              const struct stat& st) {
  const std::string& id = e.drive->id;
  const bool is_new = !db_.present_size(id, rel);
  db_.put_file(id, rel, st.st_size, stat_mtime(st));
  f.arrived.push_back(Flush::Arrived{e.drive, e.path, rel, st.st_size, is_new, true});
  f.touch(e.drive);
}

void DriveWatcher::flush_vanished(Flush& f, const Pending& e, const std::string& rel) {
  const std::string& id = e.drive->id;
  // Looked at again for every vanished path: a volume unplugged during this flush must not have
  // its files recorded as deleted.
  if (!same_volume(id, *e.drive)) {
    f.usable[id] = false;
    ++f.dropped[id];
    return;
  }
  auto size = db_.present_size(id, rel);
  if (size && db_.remove_file(id, rel)) {
    f.gone.push_back(GoneEntry{e.drive, e.path, rel, "file", 1, *size});
    f.touch(e.drive);
    return;
  }
  // A folder: every present row below it. Where the drive folds case, "RAW/" is the same folder
  // as "raw/"; elsewhere another one.
  auto fold = f.folds.find(id);
  if (fold == f.folds.end()) fold = f.folds.emplace(id, folds_case(mount_of(*e.drive))).first;
  const std::string prefix = rstrip_char(rel, '/') + "/";
  std::string key = join_key({id, fold->second ? ascii_lower(prefix) : prefix});
  if (std::any_of(f.swept.begin(), f.swept.end(),
                  [&](const std::string& s) { return key.starts_with(s); }))
    return;
  // Reported as a file: only worth the scan of the drive's rows when a row lies below it
  // (temporary files that came and went are many and have none). The test uses the index.
  if (!e.is_dir && !db_.has_present_below(id, prefix)) return;
  const GoneTally below = db_.remove_present_below(id, prefix, fold->second);
  f.swept.push_back(std::move(key));
  if (below.files > 0) {
    f.gone.push_back(GoneEntry{e.drive, e.path, rel, "folder", below.files, below.bytes});
    f.touch(e.drive);
  }
}

void DriveWatcher::flush_folder(Flush& f, WriteUnit& tx, const Pending& e,
                                const std::string& mount) {
  Walk w(e.path, *settings_, true);
  while (auto file = w.next()) {
    std::string rel = rel_of(mount, file->path);
    db_.put_file(e.drive->id, rel, file->size, file->mtime);
    f.arrived.push_back(
        Flush::Arrived{e.drive, file->path, std::move(rel), file->size, true, false});
    if (tx.others_waiting()) tx.checkpoint();
  }
  f.touch(e.drive);
}

void DriveWatcher::flush_announce(const Flush& f) {
  for (const Flush::Arrived& e : f.arrived) {
    _burst(e.drive, e.rel, e.size, e.is_new);
    if (!e.announce || !e.is_new) continue;
    std::string name(base_name(e.path));
    {
      std::lock_guard g(arrivals_mu_);
      if (arrivals_.size() > ARRIVALS_MAX) arrivals_.clear();
      arrivals_[join_key({name, std::to_string(e.size)})] =
          Arrival{e.drive->id, ctx_.drive_name(*e.drive), now()};
    }
    if (auto thumbs = ctx_.thumbs()) thumbs->queue_file(e.path, name, e.size, 2);
  }
}

void DriveWatcher::flush() {
  std::vector<Pending> entries;
  {
    std::lock_guard g(lock_);
    entries.swap(pending_);
    pending_at_.clear();
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Pending& a, const Pending& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return char_length(a.path) < char_length(b.path);
  });

  Flush f;
  // One unit for the flush's writes, handed over whenever another writer waits.
  auto tx = db_.write();
  for (const auto& e : entries) {
    if (tx.others_waiting()) tx.checkpoint();
    if (!flush_usable(f, e.drive->id, *e.drive)) continue;
    const std::string mount = mount_of(*e.drive);
    const std::string rel = rel_of(mount, e.path);
    struct stat st {};
    const bool exists = ::stat(e.path.c_str(), &st) == 0;
    const int err = exists ? 0 : errno;
    if (exists && S_ISREG(st.st_mode))
      flush_file(f, e, rel, st);
    else if (!exists && (err == ENOENT || err == ENOTDIR || err == ELOOP))
      flush_vanished(f, e, rel);
    else if (exists && S_ISDIR(st.st_mode) && e.is_dir)
      flush_folder(f, tx, e, mount);
  }
  tx.commit();

  flush_announce(f);
  for (const auto& [id, n] : f.dropped) {
    std::string where;
    for (const auto& e : entries)
      if (e.drive->id == id) {
        where = ctx_.drive_name(*e.drive) + " (" + e.drive->mount_point + ")";
        break;
      }
    ctx_.log("watcher: " + where + " is no longer the volume that was watched; " +
             std::to_string(n) + " pending change(s) dropped");
  }
  if (!f.gone.empty()) record_gone(f.gone, "permanent");
  for (const auto& d : f.touched) {
    db_.refresh_drive_totals(d->id);
    db_.push_drive(d->id, ctx_.machine_id());
  }

  _close_quiet_bursts();
  _report_emptied();

  std::lock_guard g(lock_);
  for (const auto& e : entries) trash_hint_.erase(join_key({e.drive->id, e.path}));
  if (trash_hint_.size() > TRASH_HINTS_MAX) trash_hint_.clear();
}

}  // namespace orrery
