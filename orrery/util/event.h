// A stop/wake signal: set once, seen by every waiter. Timed waits end early when it is set.
// Safe for concurrent use from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace orrery {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until set or until `seconds` have passed; returns whether it is set.
  bool wait_for(double seconds) const;
  // Waits until set.
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool flag_ = false;  // guarded by mu_
};

}  // namespace orrery
