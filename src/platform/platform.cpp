#include "platform/platform.h"

#include <time.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/crypto.h"

namespace platform {
namespace {

class PosixClock final : public Clock {
 public:
  std::int64_t wall_ms() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::int64_t ms = std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return ms < 0 ? 0 : ms;
  }
  std::chrono::nanoseconds monotonic() override {
    timespec ts{};
#if defined(__APPLE__)
    clock_gettime(CLOCK_UPTIME_RAW, &ts);  // does not count sleep
#else
    clock_gettime(CLOCK_MONOTONIC, &ts);   // does not count suspend on Linux
#endif
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token st) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(mu);
    return !cv.wait_for(l, st, d, [] { return false; }) && !st.stop_requested();
  }
};

// The secure source lives in the crypto module, the one place that talks to
// the crypto libraries.
class SecureRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override { crypto::random_bytes(out); }
};

}  // namespace

Clock& system_clock() {
  static Clock* c = new PosixClock;
  return *c;
}

Random& system_random() {
  static Random* r = new SecureRandom;
  return *r;
}

Platform& posix() {
  static Platform* p = new Platform{system_clock(), system_random()};
  return *p;
}

}  // namespace platform
