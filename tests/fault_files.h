// A file-operations table for tests that wraps another (the system's by default) and injects the
// faults of real disks without root: a disk that fills up at byte N, reads, closes and flushes
// that fail, short writes, interrupted calls, and a power cut that loses everything not flushed.
//
// Faults apply to descriptors opened through this table, chosen by their path (the name given
// to `open`, behind the folder handle's path when relative). Set switches while no call is
// under way; the calls themselves may come from any number of threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "orrery/platform/file_ops.h"

namespace orrery::test {

class FaultyFiles : public FileOpsWrapper {
 public:
  using Match = std::function<bool(const std::string& path)>;
  static Match any();
  static Match containing(std::string part);
  static Match exactly(std::string path);

  explicit FaultyFiles(FileOps& target = system_file_ops());

  // Writes to matching files fail with ENOSPC once `bytes` bytes were written to them in all;
  // the write that reaches the limit is cut short there.
  void disk_full_at(std::int64_t bytes, Match where = any());
  // Reads of matching files fail with `err` once `after` bytes were read through the descriptor;
  // the read that reaches that point is cut short there.
  void fail_reads(Match where, int err = EIO, std::int64_t after = 0);
  // Closing a matching descriptor fails with `err`; it is closed all the same, as by the system.
  void fail_close(Match where, int err = EIO);
  // Flushing a matching file or folder fails with `err`, and nothing reaches the device.
  void fail_flush(Match where, int err = EIO);
  // Every write moves at most `bytes` bytes (0: no limit).
  void short_writes(std::size_t bytes);
  // Every `n`th read or write fails with EINTR before moving anything (0: never).
  void interrupt_every(int n);

  // Takes the tree below the folder `root` as durable as it is now, and from now on follows
  // what becomes durable through this table: a file's data and times when the file is flushed,
  // a folder's entries when the folder is flushed.
  void track(const std::string& root);
  // The power goes after `changes` more changing calls (opens that create or write, writes,
  // times, modes, flushes, new folders, links, renames, removals): every later call fails with EIO
  // and changes nothing, except that descriptors are still closed.
  void cut_power_after(int changes);
  // What the machine finds when it starts again: every tracked tree is rewound to what was
  // durable. Files hold the data and times of their last flush (nothing, when never flushed;
  // files no call of this table wrote keep theirs), folders the entries of their last flush.
  // Then the power is back and the trees count as durable as they now are. Call it with no
  // descriptor of the table open. Throws std::logic_error when a durable name's data is gone.
  void power_cut();

  // Successful flushes of matching files and folders so far.
  int flushes(const Match& where) const;

  int open(int dir, const char* name, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buf, std::size_t n) override;
  ssize_t write(int fd, const void* buf, std::size_t n) override;
  int close(int fd) override;
  int flush(int fd) override;
  // Each file or folder as by `flush`, in order, stopping at the first failure.
  int flush_batch(const int* fds, std::size_t n, std::size_t* failed) override;
  int set_mode(int fd, mode_t mode) override;
  int set_times(int fd, double mtime) override;
  int mkdir(int dir, const char* name, mode_t mode) override;
  int link(int from_dir, const char* from, int to_dir, const char* to) override;
  int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) override;
  int rename(int from_dir, const char* from, int to_dir, const char* to) override;
  int unlink(int dir, const char* name) override;

 private:
  // A file or folder; `gen` tells apart inodes the file system gave out again.
  struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t gen = 0;
    bool operator<(const Key& o) const {
      return std::tie(dev, ino, gen) < std::tie(o.dev, o.ino, o.gen);
    }
  };
  struct Entry {
    Key key;
    char kind = 'f';     // 'f' file, 'd' folder, 'l' symbolic link
    std::string target;  // of a link
  };
  using Listing = std::map<std::string, Entry>;
  struct Image {
    std::string data;
    timespec mtime{};
    mode_t mode = 0644;
  };
  struct Open {
    std::string path;
    Key key;
    bool dir = false;
    std::int64_t read = 0;
  };
  struct Rule {
    Match where;
    int err = EIO;
    std::int64_t after = 0;
  };

  Key key_of(const struct stat& st, bool fresh);
  Listing list(const std::string& dir);
  void track_locked(const std::string& root);
  std::string path_at(int dir, const char* name);
  bool change();  // false when the power is off (errno set)
  // A file about to lose a name keeps its data for the power cut, which may bring the name back.
  void keep(int dir, const char* name);
  bool interrupted();

  mutable std::mutex mu_;
  // Faults.
  std::optional<Rule> full_, reads_, closes_, flushes_;
  std::int64_t written_ = 0;
  std::size_t short_ = 0;
  int every_ = 0;
  std::uint64_t calls_ = 0;
  // Power.
  int changes_left_ = -1;  // -1: no cut planned
  bool off_ = false;
  std::vector<std::string> roots_;
  std::map<std::pair<dev_t, ino_t>, std::uint64_t> gen_;
  std::map<Key, Listing> durable_dirs_;
  std::map<Key, Image> durable_files_;  // files this table opened for writing
  std::map<int, Open> open_;
  std::vector<std::string> flushed_;
};

}  // namespace orrery::test
