// Prints the speed of a dry-run Taste walk over a synthetic tree of 100,000
// folders holding 10,000 candidate files (files per second, crawl and read
// together), and the time of one state checkpoint as the found list grows
// (it should grow in proportion to the state's size: the state is streamed
// to disk, never copied whole).
//
//   bench_tastewalk_bench [folders, default 100000] [files, default 10000]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "support/tempdir.h"
#include "taste/tastewalk.h"

int main(int argc, char** argv) {
  std::size_t folders = argc > 1 ? std::size_t(std::atol(argv[1])) : 100'000;
  std::size_t files = argc > 2 ? std::size_t(std::atol(argv[2])) : 10'000;
  support::ScopedTempDir tree, data;
  // 100 top folders, each a chain of sub-folders, files spread evenly.
  std::size_t per_top = folders / 100;
  std::size_t every = folders / files;
  std::size_t made = 0, placed = 0;
  for (std::size_t t = 0; t < 100; ++t) {
    std::string path = tree.str() + "/c" + std::to_string(t);
    ::mkdir(path.c_str(), 0755);
    ++made;
    std::string chain = path;
    for (std::size_t i = 1; i < per_top; ++i) {
      std::string sub = (i % 20 == 0 ? path : chain) + "/f" + std::to_string(i);
      ::mkdir(sub.c_str(), 0755);
      chain = sub;
      if (++made % every == 0 && placed < files) {
        std::string f = sub + "/p" + std::to_string(placed++) + ".prproj";
        if (FILE* fp = std::fopen(f.c_str(), "w")) std::fclose(fp);
      }
    }
  }
  std::printf("tree: %zu folders, %zu candidate files\n", made, placed);
  tastewalk::DryRunSink sink((data / "records.jsonl").string());
  tastewalk::WalkOptions opts{{tree.str()}, 0, true};
  auto start = std::chrono::steady_clock::now();
  auto status = tastewalk::walk(data.str(), opts, std::nullopt, sink, {}, platform::posix());
  std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
  if (!status) {
    std::printf("walk failed: %s\n", status.error().text.c_str());
    return 1;
  }
  std::printf("dry-run walk: %.2f s, %.0f files per second (found %s)\n", secs.count(),
              double(placed) / secs.count(), core::compact((*status)["found"]).c_str());

  for (std::size_t n : {1'000u, 10'000u, 100'000u}) {
    core::Json state = core::Json::object();
    core::Json found = core::Json::array();
    core::Json done = core::Json::object();
    for (std::size_t i = 0; i < n; ++i) {
      std::string p = "/Volumes/Drive/Client " + std::to_string(i % 97) + "/Premiere/cut " + std::to_string(i) + ".prproj";
      found.push_back(core::Json{{"kind", "project"}, {"modified", 1'700'000'000 + i}, {"path", p}, {"size", 123456}});
      done[p] = core::Json{{"modified", 1'700'000'000 + i}, {"result", "sent"}};
    }
    state["found"] = std::move(found);
    state["done"] = std::move(done);
    auto t0 = std::chrono::steady_clock::now();
    tastewalk::write_state(data.str(), state);
    std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    struct stat st {};
    ::stat((data / "taste scan/state.json").c_str(), &st);
    std::printf("checkpoint with %zu found files: %.1f ms for %.1f MB (%.1f MB/s)\n", n, dt.count() * 1e3,
                double(st.st_size) / 1e6, double(st.st_size) / 1e6 / dt.count());
  }
}
