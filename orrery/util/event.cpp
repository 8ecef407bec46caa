#include "orrery/util/event.h"

#include <chrono>
#include <cmath>

namespace orrery {

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flag_;
}

bool Event::wait_for(double seconds) const {
  // A wait of a billion seconds or more (or an infinite one) is a wait without end; converting
  // it to a clock deadline would overflow.
  if (!(seconds < 1e9)) {
    if (std::isnan(seconds)) return is_set();
    wait();
    return true;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (seconds <= 0) return flag_;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  return cv_.wait_until(lock, deadline, [this] { return flag_; });
}

void Event::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return flag_; });
}

}  // namespace orrery
