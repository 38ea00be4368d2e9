// Prints what `footage add --card` costs above its floor. The add syncs
// every file and reads it back from the device before it names it, so its
// floor is not plain cp but cp followed by a sync of every file: the floor
// is taken in the same run, on the same source files, as
//   cp -r CARD DEST && find DEST -type f -exec sync {} +
// (`sync FILE...` fsyncs each file). Two figures:
// - large files, a card of 4 files of 512 MiB: add / floor (aim: at most 2);
// - small files, a card of 200 files of 64 KiB: (add - floor) / 200, the
//   add's extra cost per file (aim: at most 1 ms); the add's start and
//   listing are counted in it.
// The sources are synced and read once before the runs and stay in the page
// cache for both the add and the floor. For the small files it also times,
// in this process, the bare sequence that a checked copy cannot do without
// (create, write, fdatasync, drop the cached pages, read back, rename, file
// by file), so that what the add adds of its own can be told apart from
// what the file system charges for a create after a sync. Each figure is taken in several rounds, add and
// floor in turn, and the median is printed, since the machine is shared.
// CORVANE_BENCH_MB sets the size of each large file (default 512),
// CORVANE_BENCH_ROUNDS the rounds (default 5).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host.h"
#include "support/program.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double timed(const std::string& program, const std::vector<std::string>& args) {
  support::ProgramOptions o;
  o.env.emplace("CORVANE_STOP_FREE_GB", "0");
  o.timeout_seconds = 3600;
  auto t = Clock::now();
  auto r = support::run(program, args, o);
  double s = std::chrono::duration<double>(Clock::now() - t).count();
  if (r.exit_code != 0) std::printf("  (%s failed: %s%s)\n", program.c_str(), r.out.c_str(), r.err.c_str());
  return s;
}

void write_random(const fs::path& p, std::size_t bytes, std::uint64_t seed) {
  std::ofstream out(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t x = 88172645463325252ull ^ seed;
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

struct Round {
  double add, floor;
};

// `footage add --card` of `card`, then the floor on the same files, both
// into fresh folders below `work` (a folder of this round alone: on ext4
// without a journal, files made right after others were deleted cost
// extra, since recently freed inodes are skipped, so nothing is removed
// between the runs being timed).
Round one_round(const fs::path& card, const fs::path& work) {
  fs::path shoot = work / "Shoot", dest = work / "cp";
  double add =
      timed(support::program_path(), {"footage", "add", "--card", "--into", shoot.string(), "--", card.string()});
  double floor = timed("/bin/sh", {"-c", "cp -r '" + card.string() + "' '" + dest.string() + "' && find '" +
                                             dest.string() + "' -type f -exec sync {} +"});
  return {add, floor};
}

// The bare per-file sequence of a checked copy, without hashing or checks,
// into the fresh folder `out`.
double bare_sequence(const fs::path& folder, const fs::path& out) {
  fs::create_directories(out);
  std::vector<char> buf(1 << 20);
  auto t = Clock::now();
  for (const auto& e : fs::directory_iterator(folder)) {
    int src = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(src, buf.data(), buf.size());
    ::close(src);
    std::string part = (out / e.path().filename()).string() + ".part";
    int w = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int r = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (n < 0 || w < 0 || r < 0 || ::write(w, buf.data(), static_cast<std::size_t>(n)) != n || ::fdatasync(w) != 0)
      std::printf("  (the bare sequence failed)\n");
    ::posix_fadvise(r, 0, 0, POSIX_FADV_DONTNEED);
    if (::pread(r, buf.data(), static_cast<std::size_t>(n) + 1, 0) != n) std::printf("  (the read-back differs)\n");
    ::close(w);
    ::close(r);
    fs::rename(part, out / e.path().filename());
  }
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::size_t mb = 512;
  int rounds = 5;
  if (const char* e = std::getenv("CORVANE_BENCH_MB")) mb = std::strtoull(e, nullptr, 10);
  if (const char* e = std::getenv("CORVANE_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
  support::ScopedTempDir dir;
  std::printf(
      "floor: cp -r CARD DEST && find DEST -type f -exec sync {} + (every file fsynced), same files, same run\n");

  fs::path big = dir / "big/DCIM/100CLIP";
  fs::create_directories(big);
  for (int i = 0; i < 4; ++i) write_random(big / ("C000" + std::to_string(i + 1) + ".MP4"), mb << 20, i);
  fs::path small = dir / "small/DCIM/100PHOTO";
  fs::create_directories(small);
  for (int i = 0; i < 200; ++i) write_random(small / ("IMG_" + std::to_string(1000 + i) + ".JPG"), 64 << 10, i);
  // No setup writes left behind, and every source read once, so that
  // neither side pays for the first read's access-time update.
  timed("/bin/sh", {"-c", "find '" + dir.str() + "' -type f -exec sync {} + -exec cat {} + > /dev/null"});

  // Every round writes into folders of its own, kept until the end when the
  // drive has room for all of them (else each round's go after it).
  const std::uint64_t per_round = 2 * (4 * (std::uint64_t(mb) << 20) + (200u << 16) * 2);
  const bool keep =
      platform::volume_free_bytes(dir.str()).value_or(0) > per_round * std::uint64_t(rounds) + (std::uint64_t(4) << 30);
  if (!keep) std::printf("(no room to keep every round: each round's files are removed after it)\n");
  std::vector<double> ratios, extras, own;
  for (int r = 0; r < rounds; ++r) {
    const fs::path work = dir / ("round" + std::to_string(r + 1));
    Round b = one_round(dir / "big", work / "big");
    ratios.push_back(b.add / b.floor);
    std::printf("round %d: 4 x %zu MiB: footage add %.2f s, floor %.2f s, add / floor %.2f\n", r + 1, mb, b.add,
                b.floor, b.add / b.floor);
    Round s = one_round(dir / "small", work / "small");
    extras.push_back((s.add - s.floor) / 200 * 1000);
    double bare = bare_sequence(small, work / "bare");
    own.push_back((s.add - bare) / 200 * 1000);
    std::printf(
        "round %d: 200 x 64 KiB: footage add %.3f s, floor %.3f s, extra %.2f ms a file (bare sequence %.3f s)\n",
        r + 1, s.add, s.floor, extras.back(), bare);
    if (!keep) fs::remove_all(work);
  }
  std::printf("large files: footage add / (cp + sync of every file) = %.2f (median of %d; aim: at most 2)\n",
              median(ratios), rounds);
  std::printf("small files: footage add costs %.2f ms a file more than cp + sync (median of %d; aim: at most 1)\n",
              median(extras), rounds);
  std::printf("  of which %.2f ms a file more than the bare sequence of a checked copy (median of %d)\n", median(own),
              rounds);
}
