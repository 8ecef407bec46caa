// Timestamps: "YYYY-MM-DDTHH:MM:SS+00:00" in UTC, fractions cut off. Every such text has the
// same width, so comparing them as text orders them in time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orrery {

// Seconds since the epoch, with fraction, from the system's real-time clock.
double wall_seconds();

// Seconds with fraction from the steady clock: only differences between two readings mean
// anything (durations, rates, deadlines); the clock never goes back.
double steady_seconds();

// The timestamp of a moment given in seconds since the epoch (fraction cut off, also before 1970).
std::string iso_from_seconds(double seconds);

// The seconds since the epoch of a timestamp as iso_from_seconds writes it (UTC); null for text
// of another form.
std::optional<double> seconds_from_iso(std::string_view iso);

// The timestamp of now.
std::string now_iso();

// The timestamp of a time in seconds since the epoch; null for null.
std::optional<std::string> ts_iso(std::optional<double> seconds);

// Local time as the log writes it: "YYYY-MM-DD HH:MM:SS,mmm".
std::string local_log_time(double seconds);

}  // namespace orrery
