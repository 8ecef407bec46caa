// A few long-lived helper processes ("orrery-thumb --serve") that decode pictures for the
// thumbnail maker, so a picture costs no process start, while a hostile file still reaches only
// a helper: one that crashes, or overruns its time (it is killed), is replaced by a fresh one
// for the next picture, and every helper is retired after a fixed number of pictures. The
// helper caps its own memory.
//
// Threads: `make` may be called from any thread; each call has a helper to itself, and waits
// (within its time-out) while all of them are busy.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orrery/util/fs.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {

class HelperPool {
 public:
  struct Options {
    int size = 2;                   // helpers at most: the worker's, and one for the panel
    int pictures_per_helper = 100;  // then the helper is retired and a fresh one started
    std::optional<int> nice;        // the helpers' niceness
  };

  HelperPool(std::string helper, Options options);
  // Ends every helper (no `make` may still run).
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // Has a helper write the thumbnail of `src` (decoded as `ext`) to `out`: true when it says it
  // did. False when it could not, when it crashed or overran `timeout_seconds` (0: none), or
  // when no helper could be started or became free in that time.
  bool make(const std::string& src, const std::string& ext, const std::string& out,
            double timeout_seconds);

  // Helpers started so far, and the process ids of those waiting for work (tests look).
  int started() const { return started_.load(); }
  std::vector<pid_t> idle_pids();

 private:
  struct Helper {
    pid_t pid = -1;
    UniqueFd io;  // our end of the socket pair on its standard input and output
    int made = 0;
  };
  // lost: gone or killed with the picture in hand; unsent: gone before it had the picture.
  enum class Outcome { made, failed, lost, unsent };

  std::unique_ptr<Helper> start_helper();
  // Sends one request and waits for its answer (killing nothing: the caller ends a lost one).
  Outcome ask(Helper& h, const std::string& request,
              std::optional<std::chrono::steady_clock::time_point> deadline);
  static void end(Helper& h);

  const std::string helper_;
  const Options options_;
  std::atomic<int> started_{0};

  Mutex mu_;
  CondVar cv_;  // a helper came back or a slot freed
  std::vector<std::unique_ptr<Helper>> idle_ GUARDED_BY(mu_);
  int taken_ GUARDED_BY(mu_) = 0;  // helpers (or slots for new ones) in use
};

}  // namespace orrery
