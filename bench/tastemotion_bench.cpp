// Prints the camera-motion estimator's time per frame pair next to ffmpeg's
// time to decode the same window, and the time of a whole motion run of 10
// clips (ffmpeg included), on clips of known motion made here with ffmpeg.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/tempdir.h"
#include "support/toolshim.h"
#include "taste/tastefootage.h"
#include "taste/tastemotion.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  // Without ffmpeg the bench exits 0, as there is nothing to measure; a failure to make the clips
  // exits 1.
  if (support::system_tool("ffmpeg").empty()) {
    std::printf("no ffmpeg on this machine\n");
    return 0;
  }
  support::ScopedTempDir dir;
  std::string clips = (dir / "clips").string();
  auto made = support::run("/bin/sh", {CORVANE_SOURCE_DIR "/tests/taste/make_motion_clips.sh", clips});
  if (made.exit_code != 0) {
    std::printf("could not make the clips: %s\n", made.err.c_str());
    return 1;
  }
  auto shim = support::install_ffmpeg_shim((dir / "tools").string());
  tastefootage::Tool tool{shim.ffmpeg, dir.mkdir("private").string()};
  // Each name is both the clip's file name and its row label. pan_right is listed twice, so ten
  // facts come from nine different files.
  const char* names[] = {"static",  "pan_left", "pan_right", "tilt_up", "tilt_down",
                         "push_in", "pull_out", "handheld",  "unknown", "pan_right"};

  std::printf("%-10s %12s %12s %14s %10s\n", "clip", "decode ms", "pairs ms", "per pair ms", "label");
  double decode_total = 0, estimate_total = 0;
  std::size_t pairs_total = 0;
  std::vector<tastefootage::FootageFacts> facts;
  for (const char* name : names) {
    tastefootage::FootageFacts f;
    // Taken before the push, so the clips are numbered from 1 to 10.
    f.n = facts.size() + 1;
    f.path = clips + "/" + name + ".mov";
    f.span = f.dur = 4;
    facts.push_back(f);

    auto args = *tastemotion::frame_args(f);
    // The clock starts after the arguments are built, and covers starting the ffmpeg process and
    // collecting its output as well as the decoding.
    auto t0 = Clock::now();
    auto run = support::run(support::system_tool("ffmpeg"), args);
    double decode = since(t0);
    std::vector<tastemotion::Frame> frames;
    // Cuts the output into frames of kFrameBytes and drops a partial one at the end: 2.5 frames'
    // worth of bytes gives 2 frames and so 1 pair. The copying falls between the two timed spans
    // and counts in neither.
    for (std::size_t at = 0; at + tastemotion::kFrameBytes <= run.out.size(); at += tastemotion::kFrameBytes)
      frames.emplace_back(run.out.begin() + static_cast<std::ptrdiff_t>(at),
                          run.out.begin() + static_cast<std::ptrdiff_t>(at + tastemotion::kFrameBytes));
    // The size is unsigned, so without the empty case 0 - 1 would wrap to a huge pair count.
    std::size_t pairs = frames.empty() ? 0 : frames.size() - 1;
    auto t1 = Clock::now();
    auto result = tastemotion::classify_frames(f.n, frames);
    double estimate = since(t1);
    decode_total += decode;
    estimate_total += estimate;
    pairs_total += pairs;
    std::printf("%-10s %12.1f %12.1f %14.2f %10s\n", name, decode * 1e3, estimate * 1e3,
                pairs ? estimate * 1e3 / double(pairs) : 0.0, result.label.c_str());
  }
  // The ratio is taken from the sums, so long clips weigh more: decodes of 100 and 300 ms with
  // estimates of 50 and 30 ms give 80 / 400 = 0.20, not the 0.30 mean of the two ratios.
  std::printf("all clips: decode %.1f ms, estimator %.1f ms (%.2f ms a pair, %.2f of decode)\n",
              decode_total * 1e3, estimate_total * 1e3,
              pairs_total ? estimate_total * 1e3 / double(pairs_total) : 0.0,
              decode_total > 0 ? estimate_total / decode_total : 0.0);

  auto t2 = Clock::now();
  // Takes the facts gathered in the loop and decodes the clips afresh through the installed shim,
  // so this time includes ffmpeg and reuses no frames from above.
  auto run = tastemotion::measure_motion(tool, facts, facts.size(), {});
  std::printf("motion run of %zu clips (ffmpeg at priority 19, one thread): %.2f s (run says %.2f s)\n",
              run.results.size(), since(t2), run.seconds);
}
