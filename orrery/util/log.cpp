#include "orrery/util/log.h"

#include "orrery/util/time.h"

namespace orrery {

std::string log_line(std::string_view message, double seconds) {
  std::string line = local_log_time(seconds);
  line += ' ';
  line += message;
  return line;
}

Logger::Logger(const std::string& path) {
  // "e": close-on-exec, so tools the program runs do not inherit the log.
  file_ = std::fopen(path.c_str(), "ae");
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

void Logger::log(std::string_view message) {
  std::string line = log_line(message, wall_seconds());
  line += '\n';
  MutexLock lock(mu_);
  std::FILE* out = file_ ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace orrery
