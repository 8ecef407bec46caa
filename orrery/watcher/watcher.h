// The live drive watcher: keeps the catalogue current between full indexes from file-system
// events, records where deleted things went (the Trash, another drive, gone for good) and shows
// runs of files arriving from other applications as detected copies.
//
// Threads: the event source's thread delivers events (on_any_event, touch, trashed, restored,
// emptied); 'watch-flush' runs flush every 3 seconds; the index worker calls record_gone; the
// volume poll, start-up and request threads call watch and unwatch; copy jobs call set_ignored;
// the status document and the sync loop call open_bursts; the quitting thread close_bursts.
// `lock_` guards the pending changes, the Trash hints and the emptied reports and is never held
// while calling out; watches, ignored roots, arrivals and bursts have a lock each. The watcher
// owns its event source and its flush thread; it never calls the agent under one of its locks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orrery/components/components.h"
#include "orrery/db/records.h"
#include "orrery/indexer/indexer.h"
#include "orrery/platform/events.h"
#include "orrery/util/event.h"
#include "orrery/util/json.h"

namespace orrery {

class DB;
class Settings;
class WriteUnit;

// Texts whose presence marks a path as inside a Trash or Recycle Bin.
inline constexpr const char* TRASH_MARKERS[] = {"/.Trashes/", "/$RECYCLE.BIN/", "/.Trash/",
                                                "/.Trash-", "/.local/share/Trash/"};

// True when the path lies in a Trash folder (the Trash folder itself included).
bool in_trash(std::string_view path);
// True when the path is an item put directly into a Trash (not something inside a trashed
// folder, nor a freedesktop Trash's bookkeeping under "info").
bool trash_item(std::string_view path);
// The folders holding the Trash items of the drive at `mount` (null: none of the drive's own),
// then the user's own Trash folders.
std::vector<std::string> trash_dirs(const std::optional<std::string>& mount);
// The path of an item named `name` (or as a file browser renames a second one) in those folders.
std::optional<std::string> find_in_trash(const std::optional<std::string>& mount,
                                         const std::string& name);
// A map key of several texts joined by NUL, which no id, name or path holds.
std::string join_key(std::initializer_list<std::string_view> parts);

class DriveWatcher : public WatcherComponent {
 public:
  static constexpr double QUIET_SECONDS = 45;
  static constexpr std::size_t GROUP_OVER = 20;
  static constexpr double FLUSH_SECONDS = 3;
  static constexpr std::size_t ARRIVALS_MAX = 50000;
  static constexpr std::size_t TRASH_HINTS_MAX = 20000;
  static constexpr double MOVED_WITHIN_SECONDS = 900;

  // `observer` null: the system's own event source.
  DriveWatcher(DB& db, std::shared_ptr<Settings> settings, AgentServices& ctx,
               std::unique_ptr<EventSource> observer = nullptr);
  ~DriveWatcher() override;
  DriveWatcher(const DriveWatcher&) = delete;
  DriveWatcher& operator=(const DriveWatcher&) = delete;

  // Set before start (tests): the clock in seconds since the epoch used for bursts, arrivals
  // and their timestamps, and the time between flushes.
  void set_clock(std::function<double()> clock);
  void set_flush_interval(double seconds);

  // WatcherComponent
  void start() override;
  void stop() override;
  void stop_observer() override;
  void watch(std::shared_ptr<DriveRecord> drive, std::vector<std::string> roots) override;
  void unwatch(const std::string& drive_id) override;
  void close_bursts() override;
  void set_ignored(const std::string& root, bool on) override;
  std::vector<Json> open_bursts() override;
  // The flush passes "permanent"; the index worker relies on the default.
  void record_gone(const std::vector<GoneEntry>& gone,
                   const std::string& default_how = "missing") override;

  // Live watching.
  void on_any_event(const std::shared_ptr<DriveRecord>& drive, const FsEvent& event);
  void touch(const std::shared_ptr<DriveRecord>& drive, const std::string& path, bool is_dir);
  // Applies every pending change; throws what the database throws (the loop logs it).
  void flush();
  bool watching(const std::string& drive_id);
  std::size_t pending_count();

  // Deletion tracking.
  struct Classification {
    std::string how;
    std::optional<std::string> trash_path;
    std::optional<std::string> moved_to;
  };
  void trashed(const DriveRecord& drive, const std::string& src, const std::string& trash_path);
  void restored(const DriveRecord& drive, const std::string& trash_path, const std::string& dest);
  void emptied(const DriveRecord& drive, const std::string& trash_path);
  void _report_emptied();
  std::optional<std::string> _moved_to(const std::string& drive_id, const std::string& name,
                                       std::int64_t size);
  Classification classify(const DriveRecord& drive, const std::string& path,
                          const std::string& rel_path, const std::string& item, std::int64_t size,
                          const std::string& default_how = "permanent");

  // The Trash folders of one drive as listed once (public for the free find_in_trash).
  struct TrashListing;

  // Detected copies.
  void _burst(const std::shared_ptr<DriveRecord>& drive, const std::string& rel_path,
              std::int64_t size, bool is_new);
  void _close_quiet_bursts(bool force = false);

 private:
  class Handler;
  struct Pending {
    std::shared_ptr<DriveRecord> drive;
    std::string path;
    bool is_dir = false;
  };
  struct WatchState {
    std::vector<std::int64_t> handles;
    std::optional<dev_t> dev;  // the mount point's device when watching began
    std::uint64_t generation = 0;
  };
  struct Arrival {
    std::string drive_id;
    std::string drive_name;
    double at = 0;
  };
  struct Burst {
    JobRecord job;
    std::unordered_map<std::string, std::int64_t> sizes;  // _sizes
    std::int64_t bytes = 0;                               // their sum
    double last = 0;                                      // _last
    double t0 = 0;                                        // _t0
    double saved = 0;                                     // _saved
    bool closed = false;
  };

  double now() const { return clock_(); }
  Classification classify_with(const DriveRecord& drive, const std::string& path,
                               const std::string& rel_path, const std::string& item,
                               std::int64_t size, const std::string& default_how,
                               std::map<std::string, TrashListing>* listings);
  void _loop();
  void _save_burst(const std::shared_ptr<Burst>& burst);
  void close_burst(const std::string& drive_id, const std::shared_ptr<Burst>& burst);
  std::shared_ptr<const SkipRules> rules();
  // Whether the drive's mount point is still the volume that was watched.
  bool same_volume(const std::string& drive_id, const DriveRecord& drive);

  // The steps of a flush: whether a drive's paths count, a file written, a path vanished (a file
  // or a folder's files gone), a folder arrived (walked), and the arrivals announced after.
  struct Flush;
  bool flush_usable(Flush& f, const std::string& id, const DriveRecord& drive);
  void flush_file(Flush& f, const Pending& e, const std::string& rel, const struct stat& st);
  void flush_vanished(Flush& f, const Pending& e, const std::string& rel);
  void flush_folder(Flush& f, WriteUnit& tx, const Pending& e, const std::string& mount);
  void flush_announce(const Flush& f);

  DB& db_;
  std::shared_ptr<Settings> settings_;
  AgentServices& ctx_;
  std::unique_ptr<EventSource> observer_;
  std::function<double()> clock_;
  double flush_interval_ = FLUSH_SECONDS;
  Event stop_;
  std::thread flush_thread_;

  std::mutex lock_;               // pending changes, trash hints and emptied reports
  std::vector<Pending> pending_;  // guarded by lock_, first-added order
  std::unordered_map<std::string, std::size_t> pending_at_;                // guarded by lock_
  std::unordered_map<std::string, std::string> trash_hint_;                // guarded by lock_
  std::vector<std::pair<std::string, std::vector<std::string>>> emptied_;  // guarded by lock_

  std::mutex watches_mu_;
  std::map<std::string, WatchState> watches_;  // guarded by watches_mu_
  std::uint64_t next_generation_ = 1;          // guarded by watches_mu_

  std::mutex ignore_mu_;
  std::shared_ptr<const std::set<std::string>> ignore_roots_;  // guarded by ignore_mu_

  std::mutex arrivals_mu_;
  std::unordered_map<std::string, Arrival> arrivals_;  // guarded by arrivals_mu_

  std::mutex save_mu_;  // orders the saves of bursts (taken before bursts_mu_)
  std::mutex bursts_mu_;
  std::map<std::string, std::shared_ptr<Burst>> bursts_;  // guarded by bursts_mu_

  std::mutex rules_mu_;
  std::shared_ptr<const SkipRules> rules_;  // guarded by rules_mu_
  double rules_at_ = -1;                    // steady seconds when rules_ was read
};

}  // namespace orrery
