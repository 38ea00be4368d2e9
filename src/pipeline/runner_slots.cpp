// Job slots and the pool of worker threads.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/crash.h"
#include "core/sync.h"
#include "pipeline/runner.h"

namespace runner {
namespace {

// One process-wide object, created on first use and never freed. Its lock
// is never held together with any other lock of the service.
struct JobSlots {
  std::mutex mu;
  std::condition_variable wakeup;
  unsigned count = 0;  // slots held now; guarded by mu
};

JobSlots& slots() {
  static JobSlots* s = new JobSlots;
  return *s;
}

// The worker pool: threads are started when work waits and none is idle, up
// to kWorkerThreads, and then kept. Work waits in order of arrival.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mu
  unsigned threads = 0;                     // guarded by mu
  unsigned idle = 0;                        // guarded by mu
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void pool_thread(std::stop_token) {
  Pool& p = pool();
  std::unique_lock<std::mutex> l(p.mu);
  for (;;) {
    ++p.idle;
    p.cv.wait(l, [&] { return !p.queue.empty(); });
    --p.idle;
    auto work = std::move(p.queue.front());
    p.queue.pop_front();
    l.unlock();
    // A failure escaping one step's work is reported and the thread goes on
    // with the next step, so the pool never shrinks.
    try {
      work();
    } catch (const core::ThreadCrash&) {
      // reported by core::crash already
    } catch (const std::exception& e) {
      core::report_crash(e.what(), __FILE__, __LINE__);
    } catch (...) {
      core::report_crash("", __FILE__, __LINE__);
    }
    l.lock();
  }
}

}  // namespace

void acquire_job_slot() {
  JobSlots& s = slots();
  std::unique_lock<std::mutex> l(s.mu);
  s.wakeup.wait(l, [&] { return s.count < kJobSlots; });
  ++s.count;
}

void release_job_slot() {
  JobSlots& s = slots();
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.count > 0) --s.count;
  }
  s.wakeup.notify_one();
}

unsigned job_slots_held() {
  JobSlots& s = slots();
  std::lock_guard<std::mutex> l(s.mu);
  return s.count;
}

void run_on_worker(std::function<void()> work) {
  Pool& p = pool();
  bool start = false;
  {
    std::lock_guard<std::mutex> l(p.mu);
    p.queue.push_back(std::move(work));
    // Idle threads take the queued work first; start one more only when
    // more work waits than there are idle threads.
    if (p.queue.size() > p.idle && p.threads < kWorkerThreads) {
      ++p.threads;
      start = true;
    }
  }
  if (start) {
    // The thread lives as long as the process.
    core::start_thread("step worker", pool_thread).detach();
  }
  p.cv.notify_one();
}

}  // namespace runner
