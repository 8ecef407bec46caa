#include "orrery/util/event.h"

#include <chrono>
#include <cmath>

namespace orrery {

void Event::set() {
  {
    MutexLock lock(mu_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  MutexLock lock(mu_);
  flag_ = false;
}

bool Event::is_set() const {
  MutexLock lock(mu_);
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
  MutexLock lock(mu_);
  if (seconds <= 0) return flag_;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  while (!flag_)
    if (!cv_.wait_until(lock, deadline)) return flag_;
  return true;
}

void Event::wait() const {
  MutexLock lock(mu_);
  while (!flag_) cv_.wait(lock);
}

}  // namespace orrery
