// The scrub: reads back the files earlier copy jobs wrote to a drive and compares each with the
// digest its job recorded, so that a backup that rotted, was changed or lost a file is found
// while the other copies still exist. Nothing on the drive is ever written.
//
// Threads: one `Scrub` per agent, with one worker thread ('scrub') that checks one drive at a
// time from its queue, its disk reads at the lowest I/O priority, holding back while any copy
// runs. Every public operation may be called from any thread; the volume poll tells it about
// drives plugged in and gone. The queue and the progress are guarded by `mu_`, never held while
// the catalogue, the agent or another component is called.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "orrery/components/components.h"
#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/platform/file_ops.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {

class Scrub : public ScrubComponent {
 public:
  // Bytes asked of the drive per read.
  static constexpr std::size_t CHUNK = 4 << 20;

  Scrub(DB& db, std::shared_ptr<Settings> settings, AgentServices& ctx);
  // Stops the worker and waits for it.
  ~Scrub() override;
  Scrub(const Scrub&) = delete;
  Scrub& operator=(const Scrub&) = delete;

  // ScrubComponent.
  void start() override;
  void stop() override;
  void join() override;
  void drive_plugged(const std::string& drive_id) override;
  void drive_gone(const std::string& drive_id) override;
  bool request(const std::string& drive_id) override;
  std::map<std::string, Json> progress() override;

  // What one check came to. `finished` is false when it stopped early (the drive went away, the
  // program stopped, the drive was not connected); such a check records nothing more.
  struct Outcome {
    bool finished = false;
    std::int64_t copies = 0, changed = 0, missing = 0, unreadable = 0;
  };
  // One whole check of a connected drive on the calling thread: the worker's body for each
  // queued drive (tests call it directly). A drive plugged in (`asked` false) that holds no
  // recorded copies, or was checked whole less than a day ago, is passed over without a word
  // in the activity feed.
  Outcome check_drive(const std::string& drive_id, bool asked = true) EXCLUDES(mu_);

  // A drive plugged in is not checked again this soon after its last whole check.
  static constexpr double RECHECK_AFTER_SECONDS = 24 * 3600;

  // The file operations the reads go through (tests wrap them); set before start.
  FileOps* files = &system_file_ops();
  // How often a check held back by a running copy asks again whether it may go on.
  std::atomic<double> pause_poll_seconds{2};

 private:
  enum class Verdict { same, changed, missing, unreadable, stopped };
  struct Copy;
  struct Run;

  void loop() EXCLUDES(mu_);
  // Waits while a copy runs; false when the check must stop instead.
  bool hold_back_while_copying(Run& run) EXCLUDES(mu_);
  Verdict check_file(Run& run, const std::string& path, const RecordedCopy& copy,
                     std::string* error) EXCLUDES(mu_);
  // True while the drive is still the one the check began on, where it began.
  bool still_there(const Run& run) EXCLUDES(mu_);
  bool cancelled(const std::string& drive_id) EXCLUDES(mu_);
  // The path of a recorded copy below the drive's mount point now; empty when it cannot be told.
  std::string place_of(Run& run, const RecordedCopy& copy);
  void report(const Run& run, Verdict verdict, const std::string& rel, const RecordedCopy& copy,
              const std::string& error);
  bool copying();
  void set_progress(const std::string& drive_id, const Json& p) EXCLUDES(mu_);

  DB& db_;
  std::shared_ptr<Settings> settings_;
  AgentServices& ctx_;

  Mutex mu_;
  CondVar cv_;  // the queue grew, a drive went away, or stop was set
  // Drives waiting, each with whether the user asked for its check.
  std::deque<std::pair<std::string, bool>> queue_ GUARDED_BY(mu_);
  // Queues the drive (once; a user's request marks a queued one asked).
  void enqueue(const std::string& drive_id, bool asked) REQUIRES(mu_);
  std::string current_ GUARDED_BY(mu_);  // the drive being checked ("" when none)
  bool current_gone_ GUARDED_BY(mu_) = false;
  Json current_progress_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;

  std::thread worker_;
};

}  // namespace orrery
