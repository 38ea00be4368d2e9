/*
 * Tests that at most four holders have a job slot at once, and that the worker pool keeps running
 * steps on a bounded set of threads. Lambdas on other threads share a mutex, a condition variable
 * and counters with the test's own frame, and the test waits on a counter instead of on time.
 * Slots are counted outside any test object, so each slot test must end with the count back at
 * zero.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pipeline/runner.h"

namespace {

// Six holders at once: exactly four get a slot; each release lets one more in.
TEST(JobSlots, AtMostFourWorkAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0, done = 0;
  bool open = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      // Taken before mu, so a thread that waits here for a slot holds no lock and the others can
      // still report in.
      runner::JobSlot slot;
      std::unique_lock<std::mutex> l(mu);
      most = std::max(most, ++inside);
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      --inside;
      ++done;
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return inside == 4; });
    EXPECT_EQ(runner::job_slots_held(), 4u);
    open = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 4);
  EXPECT_EQ(done, 6);
  EXPECT_EQ(runner::job_slots_held(), 0u);
}

TEST(JobSlots, ReleaseWithoutAcquireStaysAtZero) {
  runner::release_job_slot();
  EXPECT_EQ(runner::job_slots_held(), 0u);
  runner::acquire_job_slot();
  // Reads 1 only if the unmatched release above was not counted.
  EXPECT_EQ(runner::job_slots_held(), 1u);
  runner::release_job_slot();
  EXPECT_EQ(runner::job_slots_held(), 0u);
}

// Hundreds of steps share the bounded pool instead of a thread each.
TEST(WorkerPool, RunsEveryStepOnABoundedSetOfThreads) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> ids;
  int ran = 0;
  const int kSteps = 300;
  for (int i = 0; i < kSteps; ++i) {
    runner::run_on_worker([&] {
      std::lock_guard<std::mutex> l(mu);
      ids.insert(std::this_thread::get_id());
      ++ran;
      cv.notify_all();
    });
  }
  // The steps hold references into this frame, so it must not return before the last of the 300
  // has counted itself.
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return ran == kSteps; });
  EXPECT_LE(ids.size(), runner::kWorkerThreads);
  EXPECT_FALSE(ids.count(std::this_thread::get_id()));
}

// A step that fails does not take its pool thread with it.
TEST(WorkerPool, SurvivesAFailingStep) {
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  // Twice the pool size: if each throw ended a thread, none would be left for the 20 steps below
  // and the wait would hang.
  for (unsigned i = 0; i < runner::kWorkerThreads * 2; ++i)
    runner::run_on_worker([] { throw std::runtime_error("step failed"); });
  for (int i = 0; i < 20; ++i) {
    runner::run_on_worker([&] {
      std::lock_guard<std::mutex> l(mu);
      ++ran;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return ran == 20; });
}

}  // namespace
