// A copy's destination folder held open, and the folders below it opened one component at a
// time relative to their parent: a link is never followed and another mount is never entered,
// so a destination tree cannot send copies, temporary files or verification reads anywhere
// but the destination's own file system. Not part of the copier's interface.
//
// Threads: a DestTree is shared, read-only, by the job thread and the verification threads;
// each thread keeps its own DirCache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orrery/platform/file_ops.h"

namespace orrery::copier {

class DestTree {
 public:
  // Opens the resolved, absolute folder `root` component by component from "/", making the
  // components that are missing (their paths are appended to `made`). Throws
  // std::system_error, or std::runtime_error with a sentence when a component is a link.
  DestTree(FileOps& ops, std::string root, std::vector<std::string>* made);

  const std::string& root() const { return root_; }
  int fd() const { return fd_.get(); }
  // The absolute path of `rel` ("" the root) below the root.
  std::string path(const std::string& rel) const;

  // The folder `rel_dir` below the root ("" the root itself), opened one component at a time;
  // with `made`, missing components are made and their relative paths appended. A component
  // that is a link, not a folder, or another mount ends the job (std::runtime_error with a
  // sentence naming it, or std::system_error).
  OpsFd open_dir(const std::string& rel_dir, std::vector<std::string>* made) const;

 private:
  FileOps& ops_;
  std::string root_;
  OpsFd fd_;
  std::optional<std::uint64_t> mount_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The folder a thread used last, kept open: a card's files come folder by folder.
class DirCache {
 public:
  explicit DirCache(const DestTree& tree) : tree_(&tree) {}
  int get(const std::string& rel_dir, std::vector<std::string>* made = nullptr);
  const DestTree& tree() const { return *tree_; }

 private:
  const DestTree* tree_;
  std::string rel_;
  OpsFd fd_;
};

// "DCIM/100/a.jpg" -> {"DCIM/100", "a.jpg"}; "a.jpg" -> {"", "a.jpg"}.
std::pair<std::string, std::string> split_rel(const std::string& rel);

}  // namespace orrery::copier
