// Locks the compiler can check. clang's thread-safety analysis (-Wthread-safety, the `tsa`
// preset) proves that every member marked GUARDED_BY(mu) is touched only with `mu` held and that
// functions marked REQUIRES/EXCLUDES are called with/without it. Other compilers see plain
// mutexes. libstdc++'s std::mutex carries no annotations, hence the small wrappers below.
//
// Condition waits: write the loop out (`while (!ready_) cv_.wait(lock);`) so that the guarded
// reads stand in a function that holds the lock; a predicate lambda is analysed on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ORRERY_TSA(x) __attribute__((x))
#else
#define ORRERY_TSA(x)
#endif

#define CAPABILITY(x) ORRERY_TSA(capability(x))
#define SCOPED_CAPABILITY ORRERY_TSA(scoped_lockable)
#define GUARDED_BY(x) ORRERY_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORRERY_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORRERY_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORRERY_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORRERY_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORRERY_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORRERY_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORRERY_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORRERY_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORRERY_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) ORRERY_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORRERY_TSA(no_thread_safety_analysis)

namespace orrery {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it taken (a callback run under it).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; may be released and taken again inside it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on with a MutexLock held.
class CondVar {
 public:
  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False when the time ran out.
  template <class Rep, class Period>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }
  template <class Clock, class Duration>
  bool wait_until(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace orrery
