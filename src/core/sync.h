#pragma once
// sync: the mutex, lock and thread helpers every module uses, with clang's
// thread-safety annotations (checked by a clang build with -Wthread-safety).
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#if defined(__clang__)
#define CV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CV_THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(x) CV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace core {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mu) ACQUIRE(mu) : lk_(mu.native()) {}
  ~Lock() RELEASE() = default;
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// The name given to the calling thread by start_thread, "main" for the main
// thread once set_main_thread was called, or "" when it has none.
const std::string& thread_name();
void set_thread_name(std::string name);

// Starts a long-lived named thread. The name is kept for crash lines; a
// failure escaping `body` goes to the crash hook and ends only that thread.
std::jthread start_thread(std::string name, std::function<void(std::stop_token)> body);

}  // namespace core
