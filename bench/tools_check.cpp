// Prints the time of the tools folder's file digest on a 256 MiB file beside
// `openssl dgst -sha256` on the same file in the same run, their ratio, and
// the cost of a media job's tool check once the program passed and is cached.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "core/crypto.h"
#include "footage/tools.h"
#include "jobs/jobs.h"
#include "platform/platform.h"
#include "support/program.h"
#include "support/tempdir.h"
#include "support/toolshim.h"

int main() {
  using clock = std::chrono::steady_clock;
  support::ScopedTempDir dir;
  const std::string big = (dir / "big.bin").string();
  {
    std::vector<char> block(1u << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 256; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  (void)tools::sha256_file(big);  // the file in the page cache for both

  auto start = clock::now();
  auto ours = tools::sha256_file(big);
  std::chrono::duration<double> ours_s = clock::now() - start;
  start = clock::now();
  auto theirs = support::run(support::system_tool("openssl"), {"dgst", "-sha256", "-r", big});
  std::chrono::duration<double> theirs_s = clock::now() - start;
  const bool same = ours.ok() && theirs.out.rfind(*ours, 0) == 0;
  std::printf("sha256 of 256 MiB: tools::sha256_file %.3f s, openssl dgst %.3f s, ratio %.2f%s\n",
              ours_s.count(), theirs_s.count(), ours_s.count() / theirs_s.count(),
              same ? "" : " (DIGESTS DIFFER)");

  auto shim = support::install_ffmpeg_shim((dir / "tools").string());
  runner::ServiceShared shared("http://127.0.0.1:9", "t", dir.str(),
                               std::move(*crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 1))), nullptr,
                               platform::system_clock(), platform::system_random(), runner::Workers{});
  start = clock::now();
  auto first = jobs::checked_tool_path(shared, shim.tools_folder, "ffmpeg");
  std::chrono::duration<double> first_s = clock::now() - start;
  constexpr int kRounds = 100000;
  start = clock::now();
  int passed = 0;
  for (int i = 0; i < kRounds; ++i) passed += jobs::checked_tool_path(shared, shim.tools_folder, "ffmpeg").has_value();
  std::chrono::duration<double> cached_s = clock::now() - start;
  std::printf("tool check: first (hashed) %.1f us, cached %.2f us per check (%d of %d passed%s)\n",
              first_s.count() * 1e6, cached_s.count() * 1e6 / kRounds, passed, kRounds,
              first ? "" : ", FIRST FAILED");
}
