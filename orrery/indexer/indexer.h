// The indexer: the skip rules, the lazy depth-first folder walk, and `index_drive`, which brings
// a drive's catalogue rows up to date incrementally. Everything here is stateless and may be
// called from any thread; `index_drive` runs on the index worker and writes the catalogue in
// write units of many files, none of them open while a callback runs or the walk is awaited.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/db/records.h"
#include "orrery/util/errors.h"

namespace orrery {

class DB;
class Settings;

bool should_skip(const std::string& name, const Settings& settings);
bool skip_dir(const std::string& name, const Settings& settings);
bool in_skipped_dir(const std::string& rel_path, const Settings& settings);

// The same rules over the four lists as they were when it was built, for callers that test many
// names in a row (the walk, the watcher's bursts): the functions above read the settings under
// their lock on every call.
class SkipRules {
 public:
  explicit SkipRules(const Settings& settings);
  bool should_skip(std::string_view name) const;
  bool skip_dir(std::string_view name) const;
  bool in_skipped_dir(std::string_view rel_path) const;

 private:
  std::vector<std::string> names_, prefixes_, dirs_, dir_suffixes_;
};

// One regular file produced by the walk.
struct WalkEntry {
  std::string path;  // absolute, the bytes the file system gave
  std::int64_t size = 0;
  double mtime = 0;
};

// A lazy depth-first walk: next() produces one file at a time. Symbolic links are never followed
// or produced. Folders refused for permission are appended to `blocked` (when given).
class Walk {
 public:
  Walk(std::string root, const Settings& settings, bool skip_cache_dirs = true,
       std::vector<std::string>* blocked = nullptr);
  ~Walk();
  Walk(Walk&&) noexcept;
  Walk& operator=(Walk&&) noexcept;
  std::optional<WalkEntry> next();
  // The same without a copy: the entry stays valid until the next call; null at the end.
  const WalkEntry* next_ref();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Walk walk(const std::string& root, const Settings& settings, bool skip_cache_dirs = true,
          std::vector<std::string>* blocked = nullptr);

struct IndexResult {
  std::int64_t changed = 0;
  std::int64_t removed = 0;
  std::int64_t total = 0;
};

// The system refused to let the program read a root at all; the message is the path.
struct AccessBlocked : KindedError {
  explicit AccessBlocked(const std::string& path) : KindedError("AccessBlocked", path) {}
};

// The index finished, but some folders could not be read.
struct _Partial : KindedError {
  _Partial(IndexResult r, std::int64_t n)
      : KindedError("_Partial", std::to_string(n) + " folder(s) could not be read"),
        result(r),
        n_blocked(n) {}
  IndexResult result;
  std::int64_t n_blocked;
};

using ProgressFn = std::function<void(std::int64_t total)>;
using StopFn = std::function<bool()>;
using RemovedFn = std::function<void(const std::string& rel_path, std::int64_t size)>;

// Indexes the drive below `roots` (none: the whole drive from its mount point; an empty list:
// nothing). Returns the counts; throws AccessBlocked or _Partial as described there. When the
// stop test turns true it commits and returns early with removed = 0. When the drive goes away
// (its mount point is gone at the start, or is another device at the end of the walk than at its
// start, or a folder vanishes under the walk because the volume went, or a record with a file
// system finds no mounted volume at its mount point), the walk ends there and the removal pass
// does not run: an unplugged drive's files stay present. The walk runs on a thread of its own
// ("index-walk") for the call's length; the callbacks are all called on the caller's thread, and
// `on_removed` hears only of removals already committed.
IndexResult index_drive(DB& db, const DriveRecord& drive, const Settings& settings,
                        const std::optional<std::vector<std::string>>& roots = std::nullopt,
                        const ProgressFn& progress = nullptr, const StopFn& stop = nullptr,
                        const RemovedFn& on_removed = nullptr);

}  // namespace orrery
