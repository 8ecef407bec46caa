// The folder walk's engine, shared by `Walk` and `index_drive`: one folder open at a time, listed
// with getdents64 into one reused buffer on Linux (readdir elsewhere, or with
// ORRERY_WALK_READDIR), files' status read relative to the folder's descriptor.
// A WalkCore belongs to one thread at a time; it keeps the SkipRules it is given by reference.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/indexer/indexer.h"
#include "orrery/util/fs.h"

namespace orrery {

class WalkCore {
 public:
  WalkCore(std::string root, const SkipRules& rules, bool skip_cache_dirs,
           std::vector<std::string>* blocked);
  ~WalkCore();
  WalkCore(const WalkCore&) = delete;
  WalkCore& operator=(const WalkCore&) = delete;

  // Opens the root before the walk: 0, or the error that refused it (then the walk is over and
  // nothing was added to the blocked list). Without it, next() opens the root like any folder.
  int open_root();
  // The next regular file into `out` (its path's buffer is reused); false once the walk is over.
  bool next(WalkEntry& out);
  // Ends the walk: next() answers false from now on.
  void stop();

  // Called with a folder's path and the error when it fails to list for a reason other than
  // permission, and with an entry's path and the error when its status cannot be read.
  std::function<void(const std::string& path, int err)> on_error;
  // Called with each folder's path just before it is opened (a seam for tests).
  std::function<void(const std::string& folder)> on_folder;

 private:
  // Opens the folder on top of the stack; false when the stack is empty.
  bool open_next();
  void list_failed(int err);
  // The open folder's next entry other than "." and ".."; false at its end or on an error.
  bool read_entry(std::string_view& name, unsigned char& type);
  void close_folder();
  void join_into(std::string& out, std::string_view name) const;

  const SkipRules& rules_;
  const bool skip_cache_dirs_;
  std::vector<std::string>* const blocked_;
  std::vector<std::string> stack_;  // folders still to visit; the last one is next
  bool root_pending_ = true;        // the root is opened following symbolic links
  bool stopped_ = false;

  std::string folder_;  // the folder being listed
  UniqueFd fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  DIR* dir_ = nullptr;  // the readdir listing, on a descriptor of its own
};

namespace detail {
// Called on the walking thread with every folder index_drive is about to open. Tests use it to
// pull a volume away in the middle of a walk; set it only while no index runs.
void set_index_folder_hook(std::function<void(const std::string& folder)> hook);
}  // namespace detail

}  // namespace orrery
