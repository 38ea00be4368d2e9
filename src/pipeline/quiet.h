#pragma once
// quiet: the service state byte and the stop/pause gate. The server can
// refuse this program (stopped: wait for an update) or this computer
// (paused: it was switched off). Every part of the program that sends to the
// server or reads data for it checks the two flags and refuses at once with
// the gate text while either is set; GatedReader puts that check in front of
// every single read of a transfer. The state byte tells the panel's door what
// the service is doing.
//
// Process-wide. The state byte and the flags are sequentially consistent
// atomics, written only by the service's main loop and read by every thread.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quiet {

enum class ServiceState : std::uint8_t {
  kConnecting = 0,
  kOnline = 1,
  kOffline = 2,
  kSwitchedOff = 3,  // final
  kStopping = 4,     // final
  kProgramRefused = 5,  // final; left only by a successful re-check
};

// The names by which the door reports the states, indexed by value.
inline constexpr std::string_view kStateNames[] = {"connecting",   "online",   "offline",
                                                   "switched_off", "stopping", "program_refused"};
std::string_view state_name(ServiceState s);

ServiceState state();
// Stores `s` whatever the state is now.
void set_state(ServiceState s);
// Stores `s` (online or offline) unless the state is final; answers whether
// it stored it. A compare-and-swap, so a final state entered meanwhile wins.
bool set_state_unless_final(ServiceState s);
bool is_final(ServiceState s);

inline constexpr std::string_view kPausedText =
    "paused: this PC was switched off, nothing is sent until it signs in again";
inline constexpr std::string_view kStoppedText =
    "stopped: the server refuses this Helper's program (CV-1002); nothing is sent until it is "
    "taken again";
// The reason word of a read refused by the gate.
inline constexpr std::string_view kGated = "gated";
inline constexpr std::string_view kIoError = "io_error";

bool paused();
bool stopped();
void set_paused();
void set_stopped();
void clear_stopped();
// The paused text while paused, else the stopped text while stopped, else none.
std::optional<std::string_view> gate_text();
// A "gated" failure with the gate text, or none while both flags are clear.
std::optional<core::Error> gate_refusal();

#if defined(CORVANE_TEST_HOOKS)
// Test builds only: both flags clear and the state `connecting` again.
void reset_for_test();
#endif

// A source of bytes that a GatedReader wraps (for example the body of an
// HTTP answer). A read answers the number of bytes read, 0 at the end.
using ByteSource = std::function<core::Result<std::size_t>(std::span<std::uint8_t>)>;

// A reader whose every single read of the wrapped source first checks the
// gate and fails with the gate text (reason "gated") while a flag is set.
// Two kinds: boxed (any ByteSource) and file descriptor (the system's read
// of at most 2147483647 bytes at a time; a failure is an "io_error" with the
// system's error number). The composite reads retry a read interrupted by a
// signal. Not thread-safe: one reader belongs to one thread.
class GatedReader {
 public:
  static GatedReader boxed(ByteSource source);
  // Reads `fd`, which stays owned by the caller.
  static GatedReader file(int fd);

  // One gated read of the source into `buf`.
  core::Result<std::size_t> read(std::span<std::uint8_t> buf);
  // Reads into the first buffer that is not empty (vectored reads are not
  // supported as such).
  core::Result<std::size_t> read_vectored(std::span<const struct iovec> bufs);
  bool is_read_vectored() const { return false; }
  // Appends everything up to the end of the data; answers the count.
  core::Result<std::size_t> read_to_end(std::vector<std::uint8_t>& out);
  // The same into a text; when the new bytes are not UTF-8 it fails and the
  // text stays as it was.
  core::Result<std::size_t> read_to_string(std::string& out);
  // Fills `buf` completely; an end of the data before that fails.
  core::Status read_exact(std::span<std::uint8_t> buf);
  // Reads into a buffer whose bytes were never set (the same reads as above;
  // nothing in `buf` is read before it is written).
  core::Result<std::size_t> read_buf(std::span<std::uint8_t> buf) { return read(buf); }
  core::Status read_buf_exact(std::span<std::uint8_t> buf) { return read_exact(buf); }

 private:
  explicit GatedReader(ByteSource source) : source_(std::move(source)) {}
  ByteSource source_;
};

// The two entry points by kind, as the gate's callers name them.
core::Result<std::size_t> gated_read(GatedReader& reader, std::span<std::uint8_t> buf);
core::Result<std::size_t> gated_fd_read(GatedReader& reader, std::span<std::uint8_t> buf);

}  // namespace quiet
