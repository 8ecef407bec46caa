// The copy's fan-out ring: the job's reading thread hands each chunk of a file to one writer
// thread per destination, so every source byte is read once and the destinations are written at
// the same time. The ring holds `slots` chunks; a slot is reused only after every writer of the
// current file has written it, so memory stays at slots × slot size whatever the file sizes, and
// the reader never runs more than `slots` chunks ahead of the slowest writer.
//
// Threads: `begin`, `acquire`, `publish`, `finish` and `abort` are called by one reading thread;
// the writers are the ring's own threads, joined when it ends. Writes, file times and flushes go
// through the file-operations table given at construction.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "orrery/copier/copy_io.h"
#include "orrery/platform/file_ops.h"
#include "orrery/util/thread_annotations.h"

namespace orrery::copier {

class FanOut {
 public:
  // Where one writer puts the current file.
  struct Target {
    int fd = -1;       // -1: this writer sits the file out
    std::string path;  // named by its failures
    double mtime = 0;  // given to the file at its end
    mode_t mode = 0;   // permission bits given to the file at its end (0: none)
  };

  FanOut(FileOps& ops, std::size_t writers, std::size_t slots, std::size_t slot_size);
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  std::size_t slot_size() const { return slot_size_; }

  // Starts a file: writer k writes to targets[k] (one target per writer).
  void begin(const std::vector<Target>& targets) EXCLUDES(mu_);

  // The next free slot (slot_size() bytes), waiting while every slot is still being written;
  // throws the first failure of a writer (std::system_error naming its file).
  char* acquire() EXCLUDES(mu_);

  // Hands the slot last acquired, now holding `len` bytes, to every writer of the file.
  void publish(std::size_t len) EXCLUDES(mu_);

  // After the last chunk: waits until every writer has written everything, given its file the
  // target's permission bits and time and started its writeback (the job makes files durable in
  // batches); throws the first failure of a writer.
  void finish() EXCLUDES(mu_);

  // Instead of begin ... finish, for a file read whole into `data`: writes it to every target on
  // the calling thread and gives it the same last steps as the writers do; throws the first
  // failure (std::system_error naming its file). For small files, cheaper than waking the
  // writers. No other file may be under way.
  void write_here(const std::vector<Target>& targets, const char* data, std::size_t len);

  // Stops the file's writes; returns once no writer touches its file any more. The files keep
  // what was written so far, unflushed. The ring is ready for the next `begin`.
  void abort() EXCLUDES(mu_);

 private:
  enum class St { idle, working, done, failed };
  struct W {
    St st = St::idle;
    Target t;
    std::uint64_t written = 0;  // chunks of this file written
    std::int64_t offset = 0;    // bytes of this file written
    int err = 0;
    std::string err_path;
  };

  bool failed() const REQUIRES(mu_);
  bool working() const REQUIRES(mu_);
  std::uint64_t slowest() const REQUIRES(mu_);
  [[noreturn]] void throw_failure() const REQUIRES(mu_);
  void shut_down() EXCLUDES(mu_);
  // The last steps of a written file; 0 or the errno of the failure.
  int close_out(const Target& t);
  void loop(std::size_t k) EXCLUDES(mu_);

  FileOps& ops_;
  const std::size_t slot_size_;
  // The ring. Slot i is written by the reader only while no writer of the file still has to
  // write it, and read by the writers only after it was published: the lock orders both.
  std::vector<Buffer> bufs_;

  Mutex mu_;
  CondVar reader_cv_, writer_cv_;
  std::vector<std::size_t> lens_ GUARDED_BY(mu_);
  std::vector<W> w_ GUARDED_BY(mu_);
  std::uint64_t gen_ GUARDED_BY(mu_) = 0;        // one per file
  std::uint64_t published_ GUARDED_BY(mu_) = 0;  // chunks of this file handed out
  bool eof_ GUARDED_BY(mu_) = false;
  bool abort_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // started by the constructor, joined by shut_down
};

}  // namespace orrery::copier
