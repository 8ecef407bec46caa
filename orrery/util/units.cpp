/*
 * Formats byte counts in decimal units. human rounds the exact quotient using integer arithmetic,
 * while _gb and gb_text divide as doubles and leave the rounding to printf.
 */
#include "orrery/util/units.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace orrery {
namespace {

// n / unit with `decimals` (0 or 1) decimals, rounded half to even on the exact value.
std::string divide_rounded(std::int64_t n, std::int64_t unit, int decimals) {
  // With one decimal, it divides by a tenth of the unit and splits the last digit off afterwards.
  // Example: n = 1,550,000 for MB gives step 100,000, q = 15 and r = 50,000; 2r equals the step
  // and q is odd, so q becomes 16, giving "1.6".
  const std::int64_t step = decimals ? unit / 10 : unit;
  std::int64_t q = n / step;
  const std::int64_t r = n % step;
  if (2 * r > step || (2 * r == step && (q % 2) != 0)) ++q;
  if (!decimals) return std::to_string(q);
  return std::to_string(q / 10) + "." + std::to_string(q % 10);
}

}  // namespace

std::string human(std::int64_t n) {
  if (n < 0) return "-" + human(n == INT64_MIN ? INT64_MAX : -n);
  static constexpr std::pair<std::int64_t, const char*> kUnits[] = {
      {1'000'000'000'000, "TB"}, {1'000'000'000, "GB"}, {1'000'000, "MB"}};
  for (const auto& [unit, name] : kUnits)
    if (n >= unit) return divide_rounded(n, unit, 1) + " " + name;
  return divide_rounded(n, 1000, 0) + " KB";
}

std::string gb_text(double bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f GB", bytes / 1e9);
  return buf;
}

std::string _gb(std::int64_t bytes) {
  if (bytes >= 100'000'000) return gb_text(static_cast<double>(bytes));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(bytes) / 1e6);
  return buf;
}

}  // namespace orrery
