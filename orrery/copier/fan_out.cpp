/*
 * Runs the ring declared in fan_out.h: each writer thread runs `loop`, sleeping on writer_cv_
 * until `begin` bumps gen_ and marks that writer working, then writing the published slots in
 * order and ending the file with `close_out`. The reading thread calls begin, then acquire and
 * publish for each chunk, then finish or abort, sleeping on reader_cv_ while every slot is still
 * owed to the slowest working writer. The counters and states are held under mu_, but writes and
 * flushes run with it released. `write_here` skips the threads for a file already in memory.
 */
#include "orrery/copier/fan_out.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "orrery/platform/native.h"

namespace orrery::copier {

FanOut::FanOut(FileOps& ops, std::size_t writers, std::size_t slots, std::size_t slot_size)
    : ops_(ops), slot_size_(slot_size), lens_(slots), w_(writers) {
  for (std::size_t i = 0; i < slots; ++i) bufs_.push_back(make_buffer(slot_size));
  try {
    // If a thread cannot be started, shut_down stops and joins the ones already running before the
    // error is rethrown.
    for (std::size_t k = 0; k < writers; ++k) threads_.emplace_back([this, k] { loop(k); });
  } catch (...) {
    shut_down();
    throw;
  }
}

FanOut::~FanOut() {
  shut_down();
}

void FanOut::begin(const std::vector<Target>& targets) {
  MutexLock lk(mu_);
  ++gen_;
  published_ = 0;
  eof_ = abort_ = false;
  // `targets` needs an entry for every writer; a writer given fd -1 stays idle, so it neither
  // writes nor holds back the ring.
  for (std::size_t k = 0; k < w_.size(); ++k) {
    w_[k] = W{};
    w_[k].t = targets[k];
    w_[k].st = targets[k].fd >= 0 ? St::working : St::idle;
  }
  writer_cv_.notify_all();
}

char* FanOut::acquire() {
  MutexLock lk(mu_);
  while (!failed() && published_ - slowest() >= bufs_.size()) reader_cv_.wait(lk);
  if (failed()) throw_failure();
  return bufs_[published_ % bufs_.size()].get();
}

void FanOut::publish(std::size_t len) {
  MutexLock lk(mu_);
  lens_[published_ % bufs_.size()] = len;
  ++published_;
  writer_cv_.notify_all();
}

void FanOut::finish() {
  MutexLock lk(mu_);
  eof_ = true;
  writer_cv_.notify_all();
  while (working()) reader_cv_.wait(lk);
  if (failed()) throw_failure();
}

void FanOut::abort() {
  MutexLock lk(mu_);
  abort_ = true;
  writer_cv_.notify_all();
  while (working()) reader_cv_.wait(lk);
}

void FanOut::write_here(const std::vector<Target>& targets, const char* data, std::size_t len) {
  for (const Target& t : targets) {
    if (t.fd < 0) continue;
    if (!write_all(ops_, t.fd, std::string_view(data, len))) throw_sys(errno, t.path);
    if (const int err = close_out(t)) throw_sys(err, t.path);
  }
}

bool FanOut::failed() const {
  return std::any_of(w_.begin(), w_.end(), [](const W& w) { return w.st == St::failed; });
}

bool FanOut::working() const {
  return std::any_of(w_.begin(), w_.end(), [](const W& w) { return w.st == St::working; });
}

std::uint64_t FanOut::slowest() const {
  // With no writer working the result is published_, so acquire never waits then.
  std::uint64_t m = published_;
  for (const W& w : w_)
    if (w.st == St::working) m = std::min(m, w.written);
  return m;
}

void FanOut::throw_failure() const {
  for (const W& w : w_)
    if (w.st == St::failed) throw_sys(w.err, w.err_path);
  throw std::logic_error("no failed writer");
}

void FanOut::shut_down() {
  {
    MutexLock lk(mu_);
    stop_ = true;
    writer_cv_.notify_all();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

int FanOut::close_out(const Target& t) {
  // File systems without permission bits (exFAT, FAT) refuse them: the copy is whole all the
  // same.
  if (t.mode != 0 && ops_.set_mode(t.fd, t.mode) != 0 && errno != EPERM && errno != ENOTSUP &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return errno;
  // Times before the flush, so that they reach the device with the data.
  if (ops_.set_times(t.fd, t.mtime) != 0) return errno;
  start_writeback(t.fd, 0, 0);
  return 0;
}

void FanOut::loop(std::size_t k) {
  MutexLock lk(mu_);
  std::uint64_t seen = 0;
  for (;;) {
    while (!stop_ && (gen_ == seen || w_[k].st != St::working)) writer_cv_.wait(lk);
    if (stop_) return;
    seen = gen_;
    W& w = w_[k];
    for (;;) {
      while (!stop_ && !abort_ && !eof_ && w.written >= published_) writer_cv_.wait(lk);
      if (stop_ || abort_) {
        w.st = St::done;
        reader_cv_.notify_all();
        break;
      }
      if (w.written < published_) {
        const std::size_t slot = w.written % bufs_.size();
        const char* data = bufs_[slot].get();
        const std::size_t len = lens_[slot];
        const int fd = w.t.fd;
        const std::int64_t at = w.offset;
        // The write runs unlocked; the slot cannot be reused meanwhile, because `written` advances
        // only afterwards and acquire waits on the slowest writer's count.
        lk.unlock();
        const bool ok = write_all(ops_, fd, std::string_view(data, len));
        // Taken before start_writeback, which could change errno.
        const int err = errno;
        // The device starts on it now, so that the batch's flush finds little left to write.
        if (ok) start_writeback(fd, at, static_cast<std::int64_t>(len));
        lk.lock();
        if (!ok) {
          w.st = St::failed;
          w.err = err;
          w.err_path = w.t.path;
          reader_cv_.notify_all();
          break;
        }
        ++w.written;
        w.offset += static_cast<std::int64_t>(len);
        reader_cv_.notify_all();
        continue;
      }
      // Reached at end of file once every published chunk is written; the target is copied under
      // the lock so that close_out can run without it.
      const Target t = w.t;
      lk.unlock();
      const int err = close_out(t);
      lk.lock();
      if (err) {
        w.st = St::failed;
        w.err = err;
        w.err_path = w.t.path;
      } else {
        w.st = St::done;
      }
      reader_cv_.notify_all();
      break;
    }
  }
}

}  // namespace orrery::copier
