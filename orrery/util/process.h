// Runs a program with an argument vector (never through a shell), captures its output and kills
// it, with everything it started, when its time is up.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orrery {

struct ProcessOptions {
  double timeout_seconds = 0;        // 0: no time-out
  std::optional<int> nice;           // run under `nice -n N`
  std::optional<std::string> input;  // written to standard input, then closed
};

struct ProcessResult {
  bool started = false;    // false when the program could not be run at all (not found, ...)
  bool timed_out = false;  // killed because its time was up
  int exit_code = -1;      // exit status, or -1 when it did not exit normally
  std::string out;         // standard output
  std::string err;         // standard error
  std::string error;       // why it could not run or finish, as the system words it

  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// argv[0] is looked up on PATH. Never throws for a failure of the program itself.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts a program that stays running, in a process group of its own, with its standard input
// and output both joined to `stdio` (one end of a socket pair or pipe of the caller's) and its
// errors discarded; `options.nice` applies, the rest is not used. Returns 0 and sets `pid`, or
// an errno. The caller ends it (kill the group) and reaps it.
int start_process(const std::vector<std::string>& argv, const ProcessOptions& options, int stdio,
                  pid_t& pid);

}  // namespace orrery
