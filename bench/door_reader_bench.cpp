// door_reader_bench: the cost of reading one 16 KiB request head of short
// header lines that arrives a byte at a time (a slow or hostile client), read
// afresh at every byte and resumed with the connection's ReaderState, as the
// door reads it. The resumed read must stay near the cost of reading the
// head once; the fresh one grows with the square of the head.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "premiere/door.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string hostile_head() {
  std::string h = "GET /door/health HTTP/1.1\r\n";
  while (h.size() + 5 < door::kHeadBytes - 2) h += "a:b\r\n";
  return h + "\r\n";
}

template <typename Read>
double seconds_byte_by_byte(const std::string& bytes, Read read) {
  const auto start = Clock::now();
  for (std::size_t n = 1; n <= bytes.size(); ++n) {
    auto got = read(std::string_view(bytes).substr(0, n));
    if (got.kind != door::ReadOutcome::kNeedMore) break;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string head = hostile_head();
  const double fresh = seconds_byte_by_byte(head, [](std::string_view b) { return door::read_request(b, false); });
  door::ReaderState state;
  const double resumed =
      seconds_byte_by_byte(head, [&](std::string_view b) { return door::read_request(b, false, state); });
  std::printf("head of %zu bytes, one byte per read\n", head.size());
  std::printf("  read afresh at every byte: %.3f s\n", fresh);
  std::printf("  resumed (the door):        %.6f s\n", resumed);
  std::printf("  ratio afresh / resumed:    %.0f\n", resumed > 0 ? fresh / resumed : 0.0);
  return 0;
}
