// SPDX-License-Identifier: MIT
// Locking rules that the compiler checks: clang's thread-safety analysis (-Wthread-safety)
// follows the capabilities named here; with other compilers the macros are empty.
//
// GUARDED_BY(m) on a field: read and written only with m held. REQUIRES(m) on a function:
// its callers hold m. A lock held across two calls that the analysis cannot pair (a pause
// and its resume) is stated with assert_held() where it is known to be held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define CORVEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVEK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORVEK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORVEK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORVEK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORVEK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CORVEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CORVEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORVEK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CORVEK_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS CORVEK_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex that the analysis knows as a capability, with the condition waits that
// release it for their duration.
class CAPABILITY("mutex") annotated_mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the calling thread holds the mutex (checks nothing at run time).
  void assert_held() const ASSERT_CAPABILITY(this) {}

  // Waits for a notification; the mutex is released meanwhile and held again on return.
  void wait(std::condition_variable &cv) REQUIRES(this) {
    std::unique_lock<std::mutex> held(m_, std::adopt_lock);
    cv.wait(held);
    (void)held.release();
  }
  template <class Rep, class Period>
  void wait_for(std::condition_variable &cv, std::chrono::duration<Rep, Period> limit)
      REQUIRES(this) {
    std::unique_lock<std::mutex> held(m_, std::adopt_lock);
    (void)cv.wait_for(held, limit);
    (void)held.release();
  }

 private:
  std::mutex m_;
};

// Holds an annotated_mutex for the life of the object.
class SCOPED_CAPABILITY annotated_lock {
 public:
  explicit annotated_lock(annotated_mutex &m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~annotated_lock() RELEASE() { m_.unlock(); }
  annotated_lock(const annotated_lock &) = delete;
  annotated_lock &operator=(const annotated_lock &) = delete;

 private:
  annotated_mutex &m_;
};
