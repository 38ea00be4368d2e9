#pragma once
// tastemotion: the camera motion of a project's footage. For each clip a
// window of at most 4 seconds of the used source stretch is decoded by
// ffmpeg into 25 small grey frames (6 a second, 160 x 160); the global image
// motion between neighbouring frames is estimated (textured 16 x 16 blocks
// matched coarse-to-fine, then a robust fit of a similarity model), and the
// rates and their steadiness give one label with a confidence. The motion
// summary condenses the results of a project for its Taste record.
//
// The frame estimation and the classification are pure functions on byte
// buffers. The measurement runs ffmpeg children one after the other on the
// caller's thread, within a budget of 120 s per project and 15 s per child,
// single-threaded at the lowest scheduling priority; each child adds one
// reader thread. Nothing is shared between calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/json.h"

namespace tastefootage {
struct FootageFacts;
struct Tool;
}

namespace tastemotion {

inline constexpr int kSide = 160;                       // frame width and height
inline constexpr std::size_t kFrameBytes = 160 * 160;  // 25,600
inline constexpr int kHalfSide = 80;
inline constexpr std::size_t kMostFrames = 25;
inline constexpr std::size_t kMostFrameBytes = kMostFrames * kFrameBytes;  // 640,000

// 8-bit grey, row by row: 160 x 160 (or 80 x 80 at half size).
using Frame = std::vector<std::uint8_t>;

struct CropBox {
  int x0 = 0, y0 = 0, x1 = kSide, y1 = kSide;  // x1, y1 exclusive
  bool operator==(const CropBox&) const = default;
};

struct BlockVector {
  double cx, cy;  // block centre relative to the box centre
  double vx, vy;  // displacement from frame A to frame B
};

// dx = tx + a*cx - b*cy, dy = ty + b*cx + a*cy.
struct MotionModel {
  double tx = 0, ty = 0, a = 0, b = 0;
  double share = 0;  // fraction of the block vectors that agree, 0..1
};

struct PairMotion {
  bool valid = false;
  MotionModel model;
};

struct Similarity {
  double tx, ty, a, b;
};

struct Found {
  int dx, dy;
  std::uint64_t error;
};

// The picture part of the frames (ffmpeg pads them): from the first, the
// middle and the last frame. `frames` holds at least one frame.
CropBox content_box(std::span<const Frame> frames);
// The 3 x 3 [1 2 1] x [1 2 1] / 16 blur, edges repeated.
Frame smooth_frame(const Frame& frame);
// 80 x 80, each pixel the rounded mean of a 2 x 2 square.
Frame half_size(const Frame& frame);

// Finds the displacement of the s x s block of `a` at (x, y) in `b` within
// `radius` of (px, py), the displaced block staying inside `box`; `side` is
// the frames' row length (160, or 80 at half size). Nothing when the best
// match is not clearly better than the mean, lies on the window's edge, or
// its neighbours leave the box.
std::optional<Found> search_block(const Frame& a, const Frame& b, int side, int x, int y, int s,
                                  int px, int py, int radius, const CropBox& box);
std::vector<BlockVector> block_match(const Frame& a, const Frame& b, const CropBox& box,
                                     const std::optional<MotionModel>& start);
std::optional<Similarity> fit_similarity(std::span<const BlockVector> vectors);
std::optional<MotionModel> fit_global_motion(std::span<const BlockVector> vectors);
PairMotion frame_pair_motion(const Frame& a, const Frame& b, const CropBox& box,
                             const std::optional<MotionModel>& start = std::nullopt);

// ---- Classification ----

// The MotionClass texts, in their fixed order.
inline constexpr std::string_view kLabels[] = {"static",   "pan_left",  "pan_right",
                                               "tilt_up",  "tilt_down", "push_in",
                                               "pull_out", "handheld",  "smooth_move",
                                               "unknown"};

struct MotionResult {
  std::uint64_t n = 0;
  std::string label = "unknown";
  double conf = 0;
  double pan = 0, tilt = 0, zoom = 0, jitter = 0, smooth = 0;
};

struct MotionRun {
  std::vector<MotionResult> results;  // in measuring order
  std::uint64_t skipped = 0;          // clips of the project not looked at
  double seconds = 0;                 // time spent, two decimals
};

// The result of clip `n` from its decoded frames (any number; fewer than 5
// give "unknown" with conf 0).
MotionResult classify_frames(std::uint64_t n, std::vector<Frame> frames);

// ---- Measurement ----

struct Budget {
  std::chrono::milliseconds total{120000};  // one measurement
  std::chrono::milliseconds child{15000};   // one ffmpeg child
};
inline constexpr std::size_t kMostClips = 200;
inline constexpr double kLongestWindow = 4.0;
inline constexpr double kShortestWindow = 0.7;

// The ffmpeg arguments (before the quiet rules) that decode the clip's
// window as grey 160 x 160 frames at 6 a second; nothing when the path is
// not absolute or the window is shorter than 0.7 s.
std::optional<std::vector<std::string>> frame_args(const tastefootage::FootageFacts& clip);

// Reads up to 640,000 bytes in pieces of at most 16 KiB (interrupted reads
// repeated), closes the pipe and answers the bytes.
std::string read_frames_pipe(core::Fd pipe);

// Chooses at most 200 clips (those of `first` in its order, then the others
// spread evenly) and measures them.
MotionRun motion_of_clips(const tastefootage::Tool& tool,
                          std::span<const tastefootage::FootageFacts> facts,
                          std::span<const std::uint64_t> first,
                          const std::function<bool()>& should_stop, const Budget& budget = {});

// Measures `clips` one after the other, asking `should_stop` before each;
// `clip_count` is the project's number of footage clips (those not measured
// are counted in skipped).
MotionRun measure_motion(const tastefootage::Tool& tool,
                         std::span<const tastefootage::FootageFacts> clips, std::uint64_t clip_count,
                         const std::function<bool()>& should_stop, const Budget& budget = {});

// ---- Summary ----

struct StillTaken {
  std::uint64_t clip = 0;   // the clip's number
  std::uint64_t still = 0;  // the still's number
  bool strip = false;
};

// The project's motion summary (labels, main label, shares, one entry per
// measured clip with the still that shows it). Never fails.
core::Json summarize_motion(const MotionRun& run,
                            std::span<const tastefootage::FootageFacts> facts,
                            std::span<const StillTaken> stills);

}  // namespace tastemotion
