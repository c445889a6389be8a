#pragma once

// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis
// understands (libstdc++'s std::mutex carries no annotations). State a mutex protects is
// declared GUARDED_BY(mu_); functions that expect it held are REQUIRES(mu_). The clang build
// with -Wthread-safety (scripts/test) checks every access; GCC ignores the annotations.
//
// The analysis does not look into lambdas: wait for a condition with a loop around
// CondVar::Wait rather than with a predicate that reads guarded state.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define STELVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define STELVAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) STELVAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY STELVAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) STELVAR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) STELVAR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) STELVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) STELVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) STELVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) STELVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) STELVAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) STELVAR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS STELVAR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace stelvar::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable bound to one Mutex, which every wait expects held. (The analysis cannot
// name the bound mutex through the reference, so the waits carry no annotation: they are
// called under a MutexLock on the same mutex, which the code around them shows.)
class CondVar {
 public:
  explicit CondVar(Mutex& mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases the mutex while waiting and holds it again on return; may wake spuriously.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait, for at most `timeout`; false when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
    const bool woken = cv_.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  // As Wait, until `deadline`; false when it has passed.
  template <class Clock, class Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex& mu_;
  std::condition_variable cv_;
};

}  // namespace stelvar::base
