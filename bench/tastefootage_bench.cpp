// Prints the time tastefootage::read_footage_facts takes for final cuts of
// 10^3 to 10^5 clips, every clip also named a second time under another
// spelling of its path (so half are dropped as repeats), all sharing one
// middle point: the case where telling repeats apart costs the most. The
// time per clip should stay about flat as the cut grows.
//
//   bench_tastefootage_bench
#include <chrono>
#include <cstdio>
#include <string>

#include "taste/tastefootage.h"

namespace {

core::Json cut_of(std::size_t clips) {
  core::Json video = core::Json::array();
  for (std::size_t i = 0; i < clips; ++i) {
    std::string name = std::to_string(i) + ".mov";
    for (const std::string& path : {"/Volumes/Card/" + name, "/Volumes/Card/./" + name})
      video.push_back(core::Json{{"source", {{"kind", "media"}, {"path", path}}}, {"dur", 2.0}, {"start", i}});
  }
  return core::Json{{"final", {{"video", std::move(video)}}}};
}

}  // namespace

int main() {
  std::printf("%10s %10s %12s %14s\n", "clips", "kept", "seconds", "us per clip");
  for (std::size_t clips : {1'000u, 10'000u, 100'000u}) {
    core::Json scan = cut_of(clips);
    auto start = std::chrono::steady_clock::now();
    auto facts = tastefootage::read_footage_facts(scan, [](const std::string&) { return true; });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%10zu %10zu %12.3f %14.2f\n", clips * 2, facts.size(), secs, secs * 1e6 / double(clips * 2));
  }
}
