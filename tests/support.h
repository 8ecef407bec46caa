// Fixtures shared by the tests: temporary folders, environment changes undone at the end,
// fake tools on PATH, and waiting on a condition with a deadline instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orrery::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel
  std::string sub(const std::string& rel) const;
  // Creates path()/rel as a folder (with parents) and returns its path.
  std::string mkdir(const std::string& rel) const;
  // Writes path()/rel (parents created) and returns its path.
  std::string write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A folder of fake tools put in front of PATH until the end of the scope.
class FakeTools {
 public:
  FakeTools();
  // Writes an executable shell script named `name` with `body` after "#!/bin/sh".
  void add(const std::string& name, const std::string& body);
  const std::string& dir() const { return dir_.path(); }
  // Every run of the tools appends "name arg1 arg2..." lines to this file when the body calls
  // `log_call "$0" "$@"`, a function each script gets.
  std::string calls() const;

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// Reads a whole file ("" when it cannot be read).
std::string slurp(const std::string& path);

// True when the process runs as root (tests needing mounts) / as a user (permission tests).
bool is_root();

// Runs `fn` on a thread of its own whose effective capabilities lack the two that let root read
// any folder, so that permission bits count even when the tests run as root (capabilities are
// per thread, and threads started by `fn` inherit them). False, with `fn` not run, when `probe`,
// a folder without permissions, can still be opened there.
bool without_dac(const std::string& probe, const std::function<void()>& fn);

#define SKIP_UNLESS_REFUSED(ok)                                                    \
  if (!(ok))                                                                       \
  GTEST_SKIP() << "permission bits cannot be made to refuse here (no way to drop " \
                  "CAP_DAC_OVERRIDE/CAP_DAC_READ_SEARCH from this thread)"

// Sends `bytes` on a fresh loopback connection to `port`, then `later` once the first answer's
// head has come back (when not empty), and answers everything read until the server closed the
// connection.
std::string converse(int port, const std::string& bytes, const std::string& later = "");

// Holds the threads that `pass` it until the test opens it; open for good after that.
class Gate {
 public:
  void pass() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `pred` until it holds or `timeout` passes; returns its last answer. A predicate that
// runs a program asks less often with a longer `every`.
bool wait_for(const std::function<bool()>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(10),
              std::chrono::milliseconds every = std::chrono::milliseconds(5));

}  // namespace orrery::test
