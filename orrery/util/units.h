// Sizes as the program writes them in messages: decimal units (1 GB = 1,000,000,000 bytes). The
// two forms round differently on purpose, as the texts users already have in their logs and
// activity feeds do: `human` rounds the exact quotient, `_gb` and `gb_text` the nearest double.
#pragma once

#include <cstdint>
#include <string>

namespace orrery {

// "1.5 GB", "1.0 MB", "1000 KB", "0 KB": TB, GB and MB with one decimal, else whole KB, rounded
// half to even on the exact value.
std::string human(std::int64_t n);
// "12.0 GB" from 100 MB on, else "2 MB": the double nearest the quotient, ties to even (printf).
std::string _gb(std::int64_t bytes);
// "1.2 GB" at any size, printf's rounding.
std::string gb_text(double bytes);

}  // namespace orrery
