// What the agent and the components need of each other. The agent owns one of each component
// and reaches it only through these interfaces, so a module builds and is tested without the
// others; a component that is not built into the program is simply absent (a null pointer), and
// every call site tests for it. Each implementation says which threads may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orrery/db/records.h"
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
};

}  // namespace orrery
