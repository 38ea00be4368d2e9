#pragma once
// FakeClock: a platform::Clock whose monotonic time moves only when the test
// moves it: by advance(), or, once step_each_reading() was called, by that
// step at every reading. Its wall clock is fixed; sleep_for returns at once
// (false when the token was already stopped). Safe across threads: the code
// under test may read it on its own thread while the test moves it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "platform/platform.h"

namespace support {

class FakeClock final : public platform::Clock {
 public:
  std::int64_t wall_ms() override { return 1'797'745'561'000; }  // 2026-12-20 05:46:01 UTC
  std::chrono::nanoseconds monotonic() override {
    std::int64_t step = step_ns_.load();
    return std::chrono::nanoseconds(step ? now_ns_.fetch_add(step) + step : now_ns_.load());
  }
  bool sleep_for(std::chrono::milliseconds, std::stop_token st) override { return !st.stop_requested(); }

  void advance(std::chrono::nanoseconds d) { now_ns_.fetch_add(d.count()); }
  // From now on every reading is `d` later than the one before (zero: stop).
  // For code that judges the time between its own readings, when the test
  // cannot tell which of them comes first after a certain event.
  void step_each_reading(std::chrono::nanoseconds d) { step_ns_.store(d.count()); }
  // The time now, without the step of a reading.
  std::chrono::nanoseconds now() const { return std::chrono::nanoseconds(now_ns_.load()); }

 private:
  std::atomic<std::int64_t> now_ns_{std::int64_t(1000) * 1'000'000'000};
  std::atomic<std::int64_t> step_ns_{0};
};

}  // namespace support
