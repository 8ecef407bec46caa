// The agent's log: one line per message, "YYYY-MM-DD HH:MM:SS,mmm message", local time.
// Safe for concurrent use; each line is written whole and flushed.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "orrery/util/thread_annotations.h"

namespace orrery {

// The line for a message at a moment (seconds since the epoch), without the newline.
std::string log_line(std::string_view message, double seconds);

class Logger {
 public:
  // Appends to the file at `path`, creating it. When the file cannot be opened, lines go to
  // standard error instead: a log must never stop the program.
  explicit Logger(const std::string& path);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view message);

 private:
  Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace orrery
