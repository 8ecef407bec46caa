// The agent: the one object per process that owns the settings, the database and the
// components, holds the live state of the drives, runs the start-up sequence, the volume poll,
// the index worker and drive removal, and shuts the engine down.
//
// Threads: constructed on the main thread; `start` runs once on 'startup'; the volume poll on
// 'volumes', the index worker on 'indexer', the cloud dedupe on 'dedupe'; every other public
// operation may be called from any thread (control panel requests, components). The maps and
// sets of live drive state are guarded by `state_mu`, held only for one access or one copy and
// never across a database call, a settings call, a wait or a call into a component.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orrery/components/components.h"
#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/db/records.h"
#include "orrery/util/event.h"
#include "orrery/util/json.h"
#include "orrery/util/log.h"

namespace orrery {

class Agent;
struct IndexResult;

// How the agent makes its components, in construction order, each given the agent's services()
// (and its database and settings). A maker left empty means the component is not part of this
// program: the agent runs without it.
struct ComponentMakers {
  std::function<std::shared_ptr<WatcherComponent>(Agent&)> watcher;
  std::function<std::shared_ptr<CopyComponent>(Agent&)> engine;
  std::function<std::shared_ptr<SyncComponent>(Agent&)> sync;
  // Given the thumbnail folder ("thumbs" in the data folder).
  std::function<std::shared_ptr<ThumbsComponent>(Agent&, const std::string& root)> thumbs;
  std::function<std::shared_ptr<ScrubComponent>(Agent&)> scrub;
};

// A problem of a drive's last index run: `kind` "partial", "blocked" or "error".
struct Problem {
  std::string kind;
  std::string message;
};

class Agent {
 public:
  // `settings` null: load() from the data folder; `db_path` empty: db_path().
  explicit Agent(std::shared_ptr<Settings> settings = nullptr, const std::string& db_path = "",
                 ComponentMakers makers = {});
  // Sets `stop` and joins the agent's own threads; the components stop their own.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start-up sequence; once, on 'startup'.
  void start();
  // Sets every stop signal; waits for nothing. The caller ends the process right after.
  void shutdown();
  // What the components may ask of the agent; lives as long as the agent.
  AgentServices& services();

  // Merges and saves settings changes, then acts on them.
  void update_config(const Json& changes);
  void log(std::string_view message);
  // The connected drives (shared records) and the internal disk.
  std::pair<std::vector<std::shared_ptr<DriveRecord>>, std::shared_ptr<DriveRecord>>
  volumes_snapshot();
  void watcher_ignore(const std::string& path, bool on);

  // Drive tracking.
  void scan_volumes();
  // Of two volumes carrying one drive id, whether `a` is the drive and `b` the clone.
  bool _is_original(const DriveRecord& a, const DriveRecord& b);
  std::shared_ptr<DriveRecord> _with_label(std::shared_ptr<DriveRecord> drive);
  void _forget_disk_images(const std::vector<std::string>& mounts);
  void set_drive_info(const std::string& drive_id, const std::optional<std::string>& label,
                      const std::optional<std::string>& location,
                      const std::optional<std::string>& notes);

  // Index worker.
  void _queue_index(const std::string& drive_id);
  void reindex(const std::optional<std::string>& drive_id = std::nullopt);

  // Drive removal and duplicate clean-up. remove_drive returns null when there was nothing to
  // remove; throws UserError for the internal disk.
  std::optional<Json> remove_drive(const std::string& drive_id, bool remember = true,
                                   const std::string& reason = "removed by user",
                                   const std::optional<std::string>& name = std::nullopt);
  bool restore_drive(const std::string& drive_id);
  int _remove_duplicate_drives();

  // One index run: takes the next queued id, waiting up to `wait_seconds`, and indexes it.
  // False when no id came. The 'indexer' thread loops over it; tests call it directly.
  bool _index_one(double wait_seconds);
  // Many files gone from one folder become one "files" entry (more than 20 in a folder).
  static std::vector<GoneEntry> _fold_gone(const std::vector<GoneEntry>& entries);
  void _seed_from_cloud(const std::string& drive_id);
  // The steps of one index run: taken up (nullopt: passed over), walked, and what it found
  // recorded.
  struct IndexRun {
    std::string id;
    std::shared_ptr<DriveRecord> drive;
    DriveRecord snapshot;  // for the indexer: the shared record's label may change meanwhile
    std::optional<std::vector<std::string>> roots;
    double began = 0;
  };
  std::optional<IndexRun> _begin_run(const std::string& id);
  void _walk_and_record(const IndexRun& run);
  void _record_run(const IndexRun& run, const IndexResult& result,
                   const std::vector<GoneEntry>& gone);
  // The body of 'dedupe': waits `cloud_dedupe_delay` seconds on `stop`, then asks the cloud.
  void _cloud_dedupe();

  // Copies of the live drive state, for the status document.
  std::map<std::string, std::shared_ptr<DriveRecord>> volumes_copy();
  std::map<std::string, std::int64_t> indexing_copy();
  std::map<std::string, std::string> stage_copy();
  std::map<std::string, Problem> problems_copy();
  std::set<std::string> queued_copy();
  // A connected volume left out because another connected one carries its drive id (one was
  // cloned from the other, marker and all): `message` tells the user what to do.
  struct SetAside {
    std::string path, name, id, message;
  };
  std::vector<SetAside> set_aside_copy();
  std::set<std::string> removing_copy();
  // Value copies of the connected drive records (in id order) and of the internal disk's,
  // taken under the state lock, since labels and locations change in place.
  std::vector<DriveRecord> volume_records_copy() {
    std::lock_guard lk(state_mu);
    std::vector<DriveRecord> out;
    out.reserve(volumes.size());
    for (const auto& [id, rec] : volumes) out.push_back(*rec);
    return out;
  }
  DriveRecord internal_copy() {
    std::lock_guard lk(state_mu);
    return *internal;
  }
  // A shared record's display name, read under the state lock (the label changes in place).
  std::string drive_name(const DriveRecord& drive) {
    std::lock_guard lk(state_mu);
    return drive.display_name();
  }

  // Fixed at construction.
  std::shared_ptr<Settings> cfg;
  std::unique_ptr<DB> db;
  std::string machine_id;
  std::string machine_name;
  std::string operator_name;  // `operator` (a C++ keyword)
  std::shared_ptr<DriveRecord> internal;

  Event stop;
  std::atomic<bool> starting{true};
  std::atomic<int> port{0};  // 0 until the server has bound one

  // Set before `start` (tests): seconds of a steady clock, timing index runs.
  std::function<double()> seconds_clock;
  // How long `remove_drive` waits for an index run of the drive to stop, and how long the cloud
  // dedupe waits after start. Changed only before use (tests).
  double removal_wait = 10;
  double cloud_dedupe_delay = 30;

 private:
  void _poll_volumes();
  void _index_worker();
  void _purge_skipped();
  void _finish_interrupted_jobs();
  // Removes the unfinished temporary files of a copy job that start-up closes.
  void _remove_temporaries(const JobRecord& job);
  void _check_cloud_target();
  bool cloud_enabled();
  std::vector<std::string> internal_roots();
  void start_thread(const char* name, void (Agent::*body)());
  // True when nothing more may be written for the drive: it is being removed, or a removal
  // began during its index run under way.
  bool run_cancelled(const std::string& drive_id);
  // The write lock of the index run of `drive_id` (a lock of its own when no run is under way).
  std::shared_ptr<std::mutex> run_write_lock(const std::string& drive_id);
  void set_problem(const std::string& drive_id, Problem problem);

  std::unique_ptr<Logger> logger_;

  // Live drive state, guarded by state_mu.
  std::mutex state_mu;
  std::map<std::string, std::shared_ptr<DriveRecord>> volumes;
  std::deque<std::string> index_q;
  std::map<std::string, std::int64_t> indexing;
  std::map<std::string, Problem> problems;
  std::set<std::string> queued;
  std::map<std::string, std::string> stage;
  std::set<std::string> removing;
  std::vector<SetAside> set_aside_;
  std::condition_variable index_cv;    // signalled when index_q grows or stop is set
  std::condition_variable run_end_cv;  // signalled when an index run ends
  // The drive of the index run under way ("" when none), and whether a removal of that drive
  // began during the run: from then on nothing of the run is recorded, however long it lasts.
  std::string run_id_;
  bool run_cancelled_ = false;

  // The write lock of the run under way: held by the index worker while it writes (each seeding
  // page, the walk and the steps after it) and by remove_drive of that drive while it deletes
  // the drive's rows, so that a removal never interleaves with writes of a run it has
  // cancelled. One per run, so a removal never waits for another drive's run. Taken before the
  // database lock.
  std::shared_ptr<std::mutex> run_write_mu_;

  // Used by 'volumes' alone.
  std::set<std::string> images_seen;

  class Services;
  std::unique_ptr<Services> services_;  // made before the components, destroyed after them

 public:
  // Components; null when absent from this program. Declared after the state above, so they
  // are destroyed first, while everything their threads may call into still exists; among
  // themselves a user goes before what it uses (scrub, sync, engine, watcher, then thumbs).
  std::shared_ptr<ThumbsComponent> thumbs;
  std::shared_ptr<WatcherComponent> watcher;
  std::shared_ptr<CopyComponent> engine;
  std::shared_ptr<SyncComponent> sync;
  std::shared_ptr<ScrubComponent> scrub;  // asks the engine whether a copy runs

 private:
  std::vector<std::thread> threads_;  // joined by the destructor (after stop is set)
};

}  // namespace orrery
