// Prints the SHA-256 throughput of the crypto module on one large buffer.
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/crypto.h"

// Both passes hash the same buffer, so the two printed first bytes must agree; printing them also
// puts each digest to use.
int main() {
  std::vector<std::uint8_t> buf(256u << 20, 0x5a);
  auto start = std::chrono::steady_clock::now();
  auto d = crypto::sha256(buf);
  std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
  std::printf("sha256 one-shot: %.2f GB/s (first byte %02x)\n",
              double(buf.size()) / secs.count() / 1e9, d[0]);
  crypto::Sha256 h;
  start = std::chrono::steady_clock::now();
  // 256 MiB is exactly 256 blocks of 1 MiB, so the last subspan ends at the buffer's end; a size
  // that isn't a whole number of MiB would overrun it.
  for (std::size_t at = 0; at < buf.size(); at += 1u << 20) {
    h.update(crypto::ByteView(buf).subspan(at, 1u << 20));
  }
  d = h.finish();
  secs = std::chrono::steady_clock::now() - start;
  std::printf("sha256 streaming 1 MiB blocks: %.2f GB/s (first byte %02x)\n",
              double(buf.size()) / secs.count() / 1e9, d[0]);
}
