#pragma once
// platform: what the operating system does that a test must control. Modules
// take the piece they use as an argument; only main and the service start-up
// call platform::posix(). Further pieces live beside this file, one module
// each (host paths, child processes, ...). Safe across threads.
#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t wall_ms() = 0;                // since 1970 UTC, 0 before
  virtual std::chrono::nanoseconds monotonic() = 0;  // stops while the Mac sleeps
  // Sleeps unless stopped first; false when the stop token fired.
  virtual bool sleep_for(std::chrono::milliseconds d, std::stop_token st) = 0;
};

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;  // the OS secure source
};

struct Platform {
  Clock& clock;
  Random& random;
};

// The real platform, built once and never destroyed.
Platform& posix();
Clock& system_clock();
Random& system_random();

}  // namespace platform
