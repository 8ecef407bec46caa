#include "orrery/util/log.h"

#include "orrery/util/time.h"

namespace orrery {

std::string log_line(std::string_view message, double seconds) {
  std::string line = local_log_time(seconds);
  line += ' ';
  // Messages carry file names and request paths from outside: a line feed in one of them must
  // not start what reads as a line of its own.
  static constexpr char hex[] = "0123456789abcdef";
  for (const char c : message) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
      line += "\\x";
      line += hex[u >> 4];
      line += hex[u & 15];
    } else {
      line += c;
    }
  }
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
