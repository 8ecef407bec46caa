// A stop/wake signal: set once, seen by every waiter. Timed waits end early when it is set.
// Safe for concurrent use from any thread.
#pragma once

#include "orrery/util/thread_annotations.h"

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
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool flag_ GUARDED_BY(mu_) = false;
};

}  // namespace orrery
