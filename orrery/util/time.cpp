#include "orrery/util/time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace orrery {
namespace {

// Whole seconds (rounded down, so moments before 1970 stay in the right second) as time_t.
std::time_t floor_seconds(double seconds) {
  const double whole = std::floor(seconds);
  // Beyond what gmtime can show as a four-digit year; refusing is better than a wrapped date.
  if (!std::isfinite(whole) || whole < -62135596800.0 || whole > 253402300799.0)
    throw std::invalid_argument("timestamp out of range");
  return static_cast<std::time_t>(whole);
}

}  // namespace

double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string iso_from_seconds(double seconds) {
  const std::time_t t = floor_seconds(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<double> seconds_from_iso(std::string_view iso) {
  if (iso.size() < 19) return std::nullopt;
  const std::string head(iso.substr(0, 19));
  std::tm tm{};
  char rest = 0;
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &rest) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm));
}

std::string now_iso() {
  // Formatted once a second per thread: an index stamps every one of a million rows.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t t = floor_seconds(wall_seconds());
  if (t != last) {
    text = iso_from_seconds(static_cast<double>(t));
    last = t;
  }
  return text;
}

std::optional<std::string> ts_iso(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return iso_from_seconds(*seconds);
}

std::string local_log_time(double seconds) {
  const std::time_t t = floor_seconds(seconds);
  int millis = static_cast<int>((seconds - std::floor(seconds)) * 1000.0);
  if (millis > 999) millis = 999;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

}  // namespace orrery
