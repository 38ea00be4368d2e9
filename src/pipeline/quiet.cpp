/*
 * Holds the service state and the two flags in separate atomics and turns the flags into refusals.
 * gate_refusal wraps the words of gate_text in an error, and GatedReader::read asks it before
 * calling the source. The vectored, to-end, to-string and exact reads are built on read, so a flag
 * set by another thread during a transfer ends it at the next read; a read already inside the
 * source is not cut short.
 */
#include "pipeline/quiet.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/textfmt.h"

namespace quiet {
namespace {

std::atomic<std::uint8_t> g_state{std::uint8_t(ServiceState::kConnecting)};
std::atomic<bool> g_paused{false};
std::atomic<bool> g_stopped{false};

bool interrupted(const core::Error& e) { return e.sys_errno == EINTR; }

}  // namespace

std::string_view state_name(ServiceState s) {
  auto i = std::size_t(s);
  return i < std::size(kStateNames) ? kStateNames[i] : std::string_view("connecting");
}

ServiceState state() { return ServiceState(g_state.load()); }

void set_state(ServiceState s) { g_state.store(std::uint8_t(s)); }

bool is_final(ServiceState s) {
  return s == ServiceState::kSwitchedOff || s == ServiceState::kStopping ||
         s == ServiceState::kProgramRefused;
}

bool set_state_unless_final(ServiceState s) {
  std::uint8_t now = g_state.load();
  while (!is_final(ServiceState(now))) {
    // A failed exchange loads the current value into `now`, and the loop tests that again. If
    // kStopping is stored just after the load, the swap fails, `now` becomes 4 and the answer is
    // false.
    if (g_state.compare_exchange_strong(now, std::uint8_t(s))) return true;
  }
  return false;
}

bool paused() { return g_paused.load(); }
bool stopped() { return g_stopped.load(); }
// Outside test builds nothing here clears this flag, so a paused process stays paused until it
// ends.
void set_paused() { g_paused.store(true); }
void set_stopped() { g_stopped.store(true); }
void clear_stopped() { g_stopped.store(false); }

std::optional<std::string_view> gate_text() {
  if (paused()) return kPausedText;
  if (stopped()) return kStoppedText;
  return std::nullopt;
}

std::optional<core::Error> gate_refusal() {
  auto text = gate_text();
  if (!text) return std::nullopt;
  return core::fail(kGated, std::string(*text));
}

#if defined(CORVANE_TEST_HOOKS)
void reset_for_test() {
  g_paused.store(false);
  g_stopped.store(false);
  g_state.store(std::uint8_t(ServiceState::kConnecting));
}
#endif

GatedReader GatedReader::boxed(ByteSource source) { return GatedReader(std::move(source)); }

GatedReader GatedReader::file(int fd) {
  // The lambda keeps just the number, so `fd` must stay open for as long as the reader is used.
  return GatedReader([fd](std::span<std::uint8_t> buf) -> core::Result<std::size_t> {
    // macOS fails a read of more than INT_MAX bytes with EINVAL. A larger buffer is filled in
    // part, and the caller reads again for the rest.
    std::size_t n = std::min<std::size_t>(buf.size(), 2147483647);
    ssize_t got = ::read(fd, buf.data(), n);
    if (got < 0) return core::sys_fail(kIoError, "a file could not be read", errno);
    return std::size_t(got);
  });
}

core::Result<std::size_t> GatedReader::read(std::span<std::uint8_t> buf) {
  if (auto refusal = gate_refusal()) return *refusal;
  return source_(buf);
}

core::Result<std::size_t> GatedReader::read_vectored(std::span<const struct iovec> bufs) {
  for (const auto& b : bufs) {
    // A read into an empty buffer would give 0, which callers take for the end of the data.
    if (b.iov_len == 0) continue;
    return read({static_cast<std::uint8_t*>(b.iov_base), b.iov_len});
  }
  return read({});
}

core::Result<std::size_t> GatedReader::read_to_end(std::vector<std::uint8_t>& out) {
  std::size_t total = 0;
  std::uint8_t buf[65536];
  for (;;) {
    auto got = read(buf);
    if (!got) {
      if (interrupted(got.error())) continue;
      // Bytes appended before the failure stay in `out`.
      return got.error();
    }
    if (*got == 0) return total;
    out.insert(out.end(), buf, buf + *got);
    total += *got;
  }
}

core::Result<std::size_t> GatedReader::read_to_string(std::string& out) {
  std::vector<std::uint8_t> bytes;
  auto got = read_to_end(bytes);
  if (!got) return got.error();
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Checked over the whole text, since a character may be split between two 64 KiB reads.
  if (!textfmt::is_utf8(text)) return core::fail("invalid_data", "stream did not contain valid UTF-8");
  out.append(text);
  return *got;
}

core::Status GatedReader::read_exact(std::span<std::uint8_t> buf) {
  // An empty buffer succeeds without a read, and so without asking the gate.
  while (!buf.empty()) {
    auto got = read(buf);
    if (!got) {
      if (interrupted(got.error())) continue;
      return got.error();
    }
    if (*got == 0) return core::fail("unexpected_eof", "failed to fill whole buffer");
    buf = buf.subspan(*got);
  }
  return core::Done{};
}

core::Result<std::size_t> gated_read(GatedReader& reader, std::span<std::uint8_t> buf) {
  return reader.read(buf);
}

core::Result<std::size_t> gated_fd_read(GatedReader& reader, std::span<std::uint8_t> buf) {
  return reader.read(buf);
}

}  // namespace quiet
