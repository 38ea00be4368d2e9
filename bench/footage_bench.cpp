// Prints how `footage add` (one-pass copy and hash, sync, read-back from the
// device) compares with plain cp, and with cp followed by sha256sum of both
// files: on one 2 GiB file and on a folder of 200 small files. The figures
// are wall-clock seconds of each run on this machine's temporary folder.
// CORVANE_BENCH_MB changes the size of the large file (default 2048).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double timed(const std::string& program, const std::vector<std::string>& args,
             const support::ProgramOptions& o = {}) {
  auto t = Clock::now();
  auto r = support::run(program, args, o);
  double s = std::chrono::duration<double>(Clock::now() - t).count();
  if (r.exit_code != 0) std::printf("  (%s failed: %s)\n", program.c_str(), r.err.c_str());
  return s;
}

void write_random(const fs::path& p, std::size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

void compare(const char* what, const fs::path& source, const fs::path& work, bool folder) {
  support::ProgramOptions o;
  o.env["CORVANE_STOP_FREE_GB"] = "0";
  o.timeout_seconds = 3600;
  fs::path shoot = work / "Shoot", cp_dir = work / "cp", sum_dir = work / "cpsum";
  fs::create_directories(cp_dir);
  fs::create_directories(sum_dir);
  std::string copy_target = folder ? (cp_dir / "src").string() : (cp_dir / "file").string();
  std::string sum_target = folder ? (sum_dir / "src").string() : (sum_dir / "file").string();

  double add = timed(support::program_path(), {"footage", "add", "--into", shoot.string(), "--", source.string()}, o);
  double cp = timed("/bin/cp", {"-r", source.string(), copy_target}, o);
  // The fair baseline for a copy that must be on the device: cp, then sync.
  double cp_sync = cp + timed("/bin/sh", {"-c", "find '" + copy_target + "' -type f -exec sync {} +"}, o);
  double cp_sum = timed("/bin/cp", {"-r", source.string(), sum_target}, o);
  std::vector<std::string> sum_args = {"-c", std::string("find '") + source.string() + "' '" + sum_target +
                                                 "' -type f -exec sha256sum {} + > /dev/null"};
  cp_sum += timed("/bin/sh", sum_args, o);
  std::printf("%s: footage add %.2f s, cp %.2f s, cp + sync %.2f s, cp + sha256sum of both %.2f s\n",
              what, add, cp, cp_sync, cp_sum);
  std::printf("  footage add / (cp + sync) = %.2f\n", add / cp_sync);
  std::printf("  footage add / cp = %.2f (aim: at most 1.3)\n", add / cp);
  std::printf("  (cp + sha256sum) / footage add = %.2f (aim: at least 4)\n", cp_sum / add);
  fs::remove_all(shoot);
  fs::remove_all(cp_dir);
  fs::remove_all(sum_dir);
}

}  // namespace

int main() {
  std::size_t mb = 2048;
  if (const char* e = std::getenv("CORVANE_BENCH_MB")) mb = std::strtoull(e, nullptr, 10);
  support::ScopedTempDir dir;
  fs::path big = dir / "card/C0001.MP4";
  fs::create_directories(big.parent_path());
  write_random(big, mb << 20);
  compare((std::to_string(mb) + " MiB file").c_str(), dir / "card", dir / "w1", true);
  fs::remove_all(dir / "card");

  fs::path small = dir / "small";
  fs::create_directories(small);
  for (int i = 0; i < 200; ++i) write_random(small / ("IMG_" + std::to_string(1000 + i) + ".JPG"), 64 * 1024);
  compare("200 files of 64 KiB", small, dir / "w2", true);
}
