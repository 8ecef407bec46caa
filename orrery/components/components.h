// What the agent and the components need of each other. The agent owns one of each component
// and reaches it only through these interfaces; a component reaches the agent, and its sibling
// components, only through the AgentServices it is given. So a component's library never links
// the agent's, and each builds and is tested without the others. A component that is not built
// into the program is simply absent (a null pointer), and every call site tests for it. Each
// implementation says which threads may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrery/db/records.h"
#include "orrery/util/errors.h"
#include "orrery/util/json.h"

namespace orrery {

// Something that disappeared from a drive: one file, or a folder's worth of files.
struct GoneEntry {
  std::shared_ptr<DriveRecord> drive;
  std::string path;      // absolute
  std::string rel_path;  // drive-relative
  std::string item;      // "file", "folder" or "files"
  std::int64_t files = 1;
  std::int64_t bytes = 0;
};

class ThumbsComponent;
class CopyComponent;
class WatcherComponent;

// The agent as its components see it. Any thread may call any of these; none is called while a
// component holds a lock of its own.
class AgentServices {
 public:
  // The connected drives (shared records, labels changing in place) and the internal disk.
  using Snapshot =
      std::pair<std::vector<std::shared_ptr<DriveRecord>>, std::shared_ptr<DriveRecord>>;

  virtual ~AgentServices() = default;

  // The computer and its user, fixed at construction.
  virtual const std::string& machine_id() const = 0;
  virtual const std::string& machine_name() const = 0;
  virtual const std::string& operator_name() const = 0;

  // One line of the agent's log.
  virtual void log(std::string_view message) = 0;
  // A shared record's display name, read under the agent's state lock.
  virtual std::string drive_name(const DriveRecord& drive) = 0;
  virtual Snapshot volumes_snapshot() = 0;
  // Queues an index run of the drive, unless one is queued already.
  virtual void request_index(const std::string& drive_id) = 0;
  // Makes the watcher leave a resolved folder alone (on) or watch it again (off).
  virtual void ignore_path(const std::string& path, bool on) = 0;

  // Sibling components; null when absent from this program.
  virtual std::shared_ptr<ThumbsComponent> thumbs() = 0;
  virtual std::shared_ptr<CopyComponent> engine() = 0;
  virtual std::shared_ptr<WatcherComponent> watcher() { return nullptr; }
};

// The live drive watcher (DriveWatcher).
class WatcherComponent {
 public:
  virtual ~WatcherComponent() = default;
  // Starts the event source and the flush thread.
  virtual void start() = 0;
  // Sets the stop signal of the flush loop.
  virtual void stop() = 0;
  // Stops the file-system event source.
  virtual void stop_observer() = 0;
  // Watches the drive below `roots` (empty: from its mount point).
  virtual void watch(std::shared_ptr<DriveRecord> drive, std::vector<std::string> roots) = 0;
  virtual void unwatch(const std::string& drive_id) = 0;
  // Closes every open detected copy at once.
  virtual void close_bursts() = 0;
  // Adds (on) or removes (off) a resolved absolute folder to the ignored roots.
  virtual void set_ignored(const std::string& root, bool on) = 0;
  // The open detected copies as job records without private keys, for the status document.
  virtual std::vector<Json> open_bursts() = 0;
  // Deletion tracking: records where the gone items went ("missing" when nowhere is found).
  virtual void record_gone(const std::vector<GoneEntry>& gone,
                           const std::string& default_how = "missing") = 0;
};

// The copy engine (CopyEngine).
class CopyComponent {
 public:
  virtual ~CopyComponent() = default;
  // True while any copy job runs.
  virtual bool busy() = 0;
  // Copies of the records of the running jobs.
  virtual std::vector<Json> active_records() = 0;

  // Checks the request, registers and starts a job; returns its id. Throws UserError with the
  // message for the user when the request is refused.
  virtual std::string start(const std::vector<std::string>& sources,
                            const std::vector<std::string>& dest_dirs,
                            const std::optional<std::string>& title = std::nullopt,
                            const std::string& mode = "copy", bool contents_only = false) = 0;
  // Checks the offload request and starts the job into "Card {n}" on every drive.
  virtual std::string start_offload(const std::string& card, const std::vector<std::string>& mounts,
                                    const std::string& date, const std::string& couple,
                                    const std::string& card_type) = 0;
  // {mount}/{root}/{month}/{couple}/{card type}
  virtual std::string offload_target(const std::string& mount, const std::string& date,
                                     const std::string& couple, const std::string& card_type) = 0;
  // The next free card number for that couple and type on these drives, running jobs included.
  virtual std::int64_t next_card_number(const std::vector<std::string>& mounts,
                                        const std::string& date, const std::string& couple,
                                        const std::string& card_type) = 0;
  // True when a running job with that id was told to stop.
  virtual bool cancel(const std::string& job_id) = 0;
};

// The cloud component (CloudSync).
class SyncComponent {
 public:
  virtual ~SyncComponent() = default;
  // True when a cloud address and a token are both set.
  virtual bool enabled() = 0;
  // One JSON request to the service (`token` given: used instead of the stored one, empty text
  // included); the answer's value, null for an empty answer. Throws on any failure.
  virtual Json _req(const std::string& method, const std::string& path,
                    const std::optional<Json>& body = std::nullopt,
                    const std::optional<std::string>& token = std::nullopt) = 0;
  // The seed pages of a drive, fetched one per call of the returned function, which gives
  // nullopt after the last page. Throws as a request fails.
  virtual std::function<std::optional<std::vector<Json>>()> pull_drive_files(
      const std::string& drive_id) = 0;
  // A thumbnail from the cloud; nullopt when not signed in or on any failure.
  virtual std::optional<std::string> fetch_thumb(const std::string& key) = 0;
  // Asks the service to merge this studio's duplicate drive entries; its answer (an object,
  // empty when it said nothing). Throws on any failure.
  virtual Json dedupe() = 0;
  // Marks every folder and drive for sending again.
  virtual void mark_everything_dirty() = 0;
  // The parts of the sync loop; a build without the loop reports has_loop() false and the agent
  // does not call the other three.
  virtual bool has_loop() = 0;
  virtual void retry_stuck() = 0;
  virtual void start() = 0;
  virtual void wake() = 0;
  // Sets the stop signal of the sync loop.
  virtual void stop() = 0;
  // The `sync` object of the status document (pending is filled in by the caller).
  virtual Json status_json() = 0;

  // The cloud account: signing this computer in, up, into a studio with a code, and out; each
  // returns the studio record and throws as its request fails (an HttpError keeps the service's
  // answer). A build without it refuses with a sentence.
  virtual Json sign_in(const std::string&, const std::string&) { throw no_account(); }
  virtual Json sign_up(const std::string&, const std::string&, const std::string&,
                       const std::string&) {
    throw no_account();
  }
  virtual Json join_studio(const std::string&, const std::string&, const std::string&,
                           const std::string&) {
    throw no_account();
  }
  // The service's answer to a password-reset request ({} when it said nothing).
  virtual Json forgot_password(const std::string&) { throw no_account(); }
  virtual void sign_out() { throw no_account(); }
  // {"signed_in", "url", ...}: what the panel shows of the account; never fails on the network.
  virtual Json account() { throw no_account(); }
  // The connection check: whether the service answers this computer's sign-in, and a sentence
  // for the user. The caller then wakes the loop.
  virtual std::pair<bool, std::string> test() { return {false, no_account().what()}; }

 private:
  static UserError no_account() {
    return UserError("The cloud account is not part of this program.");
  }
};

// The read-back of a drive's copies against the digests their jobs recorded (Scrub).
class ScrubComponent {
 public:
  virtual ~ScrubComponent() = default;
  virtual void start() = 0;
  // Sets the stop signal; the check under way ends at its next read.
  virtual void stop() = 0;
  // Waits, after stop(), for the worker to end (orderly destruction); never on the worker.
  virtual void join() {}
  // The volume poll found the drive plugged in (the setting `scrub_on_plug` decides).
  virtual void drive_plugged(const std::string& drive_id) = 0;
  // The drive went away: a check of it ends at once and leaves no finding.
  virtual void drive_gone(const std::string& drive_id) = 0;
  // Queues a check of a connected drive (asked by the user); false when it is not connected.
  virtual bool request(const std::string& drive_id) = 0;
  // Drive id -> {"state": "queued", "checking" or "paused", "files", "files_done", "bytes",
  // "bytes_done"} for every drive queued or being checked.
  virtual std::map<std::string, Json> progress() = 0;
};

// The thumbnail maker (Thumbs).
class ThumbsComponent {
 public:
  virtual ~ThumbsComponent() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Waits, after stop(), for the worker to end (orderly destruction); never on the worker.
  virtual void join() {}
  virtual void queue_file(const std::string& path, const std::string& name,
                          std::optional<std::int64_t> size, int priority = 1) = 0;
  virtual void queue_drive(const DriveRecord& drive) = 0;
  // "{root}/{key[0:2]}/{key}.jpg"; throws std::invalid_argument for a key that is not valid.
  virtual std::string path_for(const std::string& key) const = 0;
  // Makes (or finds) the thumbnail of the file at `path`; its path, or nullopt when there is
  // none to be had. `name` defaults to the path's last part, `size` to the file's size.
  virtual std::optional<std::string> make(const std::string& path,
                                          const std::optional<std::string>& name = std::nullopt,
                                          std::optional<std::int64_t> size = std::nullopt,
                                          double timeout_seconds = 25) = 0;
};

}  // namespace orrery
