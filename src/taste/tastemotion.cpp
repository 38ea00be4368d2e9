/*
 * Estimates how the camera moves in video clips and condenses the results into JSON.
 * motion_of_clips picks the clips and hands them to measure_motion, which decodes each usable one
 * through an ffmpeg child, with the arguments from frame_args, and cuts the piped bytes into
 * frames. classify_frames crops and blurs those frames, gets a motion model per neighbouring pair
 * from block_match and fit_global_motion, and turns the models into rates, jitter and a label.
 * summarize_motion works afterwards on the finished MotionRun. A clip that cannot be judged
 * becomes an "unknown" result, not an error.
 */
#include "taste/tastemotion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <unistd.h>

#include "core/textfmt.h"
#include "taste/tastefootage.h"

namespace tastemotion {
namespace {

constexpr int kBlock = 16;
// One more than kFineRadius: with a predicted shift of zero, the whole fine search and its
// one-pixel neighbours stay inside the box.
constexpr int kMargin = 4;
constexpr int kStep = 16;
constexpr double kTexture = 3.0;
// Half of kBlock, because the coarse search runs on half-size frames and must cover the same
// picture area.
constexpr int kCoarseBlock = 8;
// In half-size pixels. The rim of the window is refused, so shifts up to 11, or 22 at full size,
// can be found.
constexpr int kCoarseRadius = 12;
constexpr int kFineRadius = 3;
// Each vector gives two equations for four unknowns; six leave enough surplus to tell outliers
// from the common motion.
constexpr std::size_t kFewestVectors = 6;
constexpr double kSmallestPivot = 1e-9;
// classify_frames reaches the end of a run as frames[f + 3], so the two must change together.
constexpr std::size_t kPairsPerRun = 3;
// Tied to "fps=6" in frame_args and to the 6.0 in classify_frames' steady-motion term.
constexpr double kRate = 6.0;  // frames a second

int round_int(double v) { return static_cast<int>(std::lround(v)); }  // halves away from zero

// Sum of squared differences between the block of `a` at (x, y) and that of `b` at (bx, by).
// Nothing is bounds-checked: callers keep both blocks inside the frames. A 16-pixel row reaches at
// most 16 x 255 x 255 = 1,040,400, so 32 bits hold it.
std::uint64_t block_error(const Frame& a, const Frame& b, int side, int x, int y, int bx, int by,
                          int s) {
  std::uint64_t sum = 0;
  for (int r = 0; r < s; ++r) {
    const std::uint8_t* pa = a.data() + (y + r) * side + x;
    const std::uint8_t* pb = b.data() + (by + r) * side + bx;
    std::uint32_t row = 0;
    for (int c = 0; c < s; ++c) {
      int d = int(pa[c]) - int(pb[c]);
      row += static_cast<std::uint32_t>(d * d);
    }
    sum += row;
  }
  return sum;
}

// x1 and y1 are exclusive, hence <=: with x1 = 160 a 16-pixel block may start at 144.
bool inside(const CropBox& box, int x, int y, int s) {
  return x >= box.x0 && x + s <= box.x1 && y >= box.y0 && y + s <= box.y1;
}

// Texture measure in grey levels: a flat block gives 0, one half 10 and half 20 gives 5. Works on
// full-size frames only, since it steps by kSide.
double mean_abs_deviation(const Frame& f, int x, int y) {
  double sum = 0;
  for (int r = 0; r < kBlock; ++r)
    for (int c = 0; c < kBlock; ++c) sum += f[(y + r) * kSide + x + c];
  double mean = sum / (kBlock * kBlock);
  double dev = 0;
  for (int r = 0; r < kBlock; ++r)
    for (int c = 0; c < kBlock; ++c) dev += std::fabs(f[(y + r) * kSide + x + c] - mean);
  return dev / (kBlock * kBlock);
}

// Distance in pixels between the measured displacement and the one the model predicts at the
// block's centre.
double residual(const Similarity& m, const BlockVector& v) {
  double dx = m.tx + m.a * v.cx - m.b * v.cy;
  double dy = m.ty + m.b * v.cx + m.a * v.cy;
  return std::hypot(v.vx - dx, v.vy - dy);
}

// The vectors within max(2.5 x median residual, 0.75) of the model.
std::vector<BlockVector> inliers_of(const Similarity& m, std::span<const BlockVector> all) {
  // `all` must not be empty, as the median is read from it; fit_global_motion checks the count
  // first. Residuals stay in input order beside the sorted copy so that they still match their
  // vectors.
  std::vector<double> res;
  res.reserve(all.size());
  for (const auto& v : all) res.push_back(residual(m, v));
  std::vector<double> sorted = res;
  std::sort(sorted.begin(), sorted.end());
  // The median ignores a minority of wild vectors. With residuals 0.1, 0.1, 0.2, 0.2, 0.3 and 5 it
  // is 0.2, giving 0.5, which the floor lifts to 0.75, so only the 5 is dropped. Without the floor
  // a nearly perfect fit would reject vectors for tiny sub-pixel errors.
  double threshold = std::max(2.5 * sorted[sorted.size() / 2], 0.75);
  std::vector<BlockVector> in;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (res[i] <= threshold) in.push_back(all[i]);
  return in;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Leaves label and rates at their defaults, so only the clip number and the confidence are set.
MotionResult unknown(std::uint64_t n, double conf) {
  MotionResult r;
  r.n = n;
  r.conf = std::isfinite(conf) ? textfmt::round_half_away(conf, 2) : 0;
  return r;
}

// Zero (and NaN) give 0, which makes the agreement test in classify_frames fail for every run.
double sign_of(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

}  // namespace

CropBox content_box(std::span<const Frame> frames) {
  // A border pixel counts as picture if any of the three frames shows it, so one dark frame does
  // not shrink the box.
  const Frame* looks[3] = {&frames.front(), &frames[frames.size() / 2], &frames.back()};
  // The top left pixel stands for the padding colour; a difference of 2 or more grey levels from
  // it counts as picture.
  int fill = frames.front()[0];
  auto picture = [&](int x, int y) {
    for (const Frame* f : looks)
      if (std::abs(int((*f)[y * kSide + x]) - fill) >= 2) return true;
    return false;
  };
  auto column = [&](int x) {
    for (int y = 0; y < kSide; ++y)
      if (picture(x, y)) return true;
    return false;
  };
  auto row = [&](int y) {
    for (int x = 0; x < kSide; ++x)
      if (picture(x, y)) return true;
    return false;
  };
  // All edges start at the middle and are moved by the scans, each running from the outside
  // inwards. A half without picture keeps its edge at 80. A 160 x 90 picture padded to a square
  // ends with y0 = 35 and y1 = 125.
  CropBox box{kHalfSide, kHalfSide, kHalfSide, kHalfSide};
  for (int x = 0; x < kHalfSide; ++x)
    if (column(x)) {
      box.x0 = x;
      break;
    }
  for (int x = kSide - 1; x >= kHalfSide; --x)
    if (column(x)) {
      box.x1 = x + 1;
      break;
    }
  for (int y = 0; y < kHalfSide; ++y)
    if (row(y)) {
      box.y0 = y;
      break;
    }
  for (int y = kSide - 1; y >= kHalfSide; --y)
    if (row(y)) {
      box.y1 = y + 1;
      break;
    }
  // Too small a picture, or frames of one even grey (width 0), fall back to the whole frame.
  if (box.x1 - box.x0 < 40 || box.y1 - box.y0 < 40) return CropBox{};
  return box;
}

// Blurs in two passes, rows then columns. The row pass keeps unscaled sums up to 4 x 255 = 1020,
// hence 16 bits; rounding happens once, at the end, where 4080 + 8 shifted by 4 gives 255 again,
// so even areas keep their value.
Frame smooth_frame(const Frame& f) {
  std::vector<std::uint16_t> h(kFrameBytes);
  for (int y = 0; y < kSide; ++y) {
    const std::uint8_t* p = f.data() + y * kSide;
    for (int x = 0; x < kSide; ++x) {
      int l = p[x == 0 ? 0 : x - 1], r = p[x == kSide - 1 ? x : x + 1];
      h[y * kSide + x] = static_cast<std::uint16_t>(l + 2 * p[x] + r);
    }
  }
  Frame out(kFrameBytes);
  for (int y = 0; y < kSide; ++y) {
    int up = y == 0 ? 0 : y - 1, down = y == kSide - 1 ? y : y + 1;
    for (int x = 0; x < kSide; ++x) {
      int v = h[up * kSide + x] + 2 * h[y * kSide + x] + h[down * kSide + x];
      out[y * kSide + x] = static_cast<std::uint8_t>((v + 8) >> 4);
    }
  }
  return out;
}

Frame half_size(const Frame& f) {
  Frame out(kHalfSide * kHalfSide);
  for (int y = 0; y < kHalfSide; ++y)
    for (int x = 0; x < kHalfSide; ++x) {
      // Adding 2 before the division rounds to nearest: 10, 10, 11, 11 sum to 42 and give 11.
      int s = f[(2 * y) * kSide + 2 * x] + f[(2 * y) * kSide + 2 * x + 1] +
              f[(2 * y + 1) * kSide + 2 * x] + f[(2 * y + 1) * kSide + 2 * x + 1];
      out[y * kHalfSide + x] = static_cast<std::uint8_t>((s + 2) / 4);
    }
  return out;
}

// Tries every displacement in the window, keeps the one with the least error, then refuses it
// unless it is distinct and has room around it. dx and dy of the result are measured from (x, y),
// not from the prediction.
std::optional<Found> search_block(const Frame& a, const Frame& b, int side, int x, int y, int s,
                                  int px, int py, int radius, const CropBox& box) {
  std::uint64_t count = 0, sum = 0;
  std::optional<Found> best;
  for (int dy = py - radius; dy <= py + radius; ++dy)
    for (int dx = px - radius; dx <= px + radius; ++dx) {
      // Candidates outside the box are left out of count and sum too, so the mean covers only real
      // comparisons.
      if (!inside(box, x + dx, y + dy, s)) continue;
      std::uint64_t e = block_error(a, b, side, x, y, x + dx, y + dy, s);
      ++count;
      sum += e;
      // Strictly less, so on a tie the first in scan order wins: smallest dy, then smallest dx.
      if (!best || e < best->error) best = Found{dx, dy, e};
    }
  // With eight candidates or fewer the mean says too little to judge the best against.
  if (count <= 8 || !best) return std::nullopt;
  // best <= (sum / count) / 2, in whole numbers.
  if (2 * best->error * count > sum) return std::nullopt;
  // A minimum on the rim may go on falling beyond it. With px = 5 and radius 3, shifts 2 to 8 are
  // tried but only 3 to 7 accepted.
  if (std::abs(best->dx - px) == radius || std::abs(best->dy - py) == radius) return std::nullopt;
  int bx = x + best->dx, by = y + best->dy;
  // block_match measures the error at these four neighbours for its sub-pixel step and relies on
  // this check.
  if (!inside(box, bx - 1, by, s) || !inside(box, bx + 1, by, s) || !inside(box, bx, by - 1, s) ||
      !inside(box, bx, by + 1, s))
    return std::nullopt;
  return best;
}

// Lists textured blocks of `a`, predicts a shift for each from one model, and refines it by a
// small search. The model is `start` when given, otherwise a fit to a half-size search. Vectors
// come only from blocks with an accepted match, so the result may be empty.
std::vector<BlockVector> block_match(const Frame& a, const Frame& b, const CropBox& box,
                                     const std::optional<MotionModel>& start) {
  struct Block {
    int x, y;
    double cx, cy;
  };
  std::vector<Block> blocks;
  // Centres are taken relative to the middle of the box, so tx and ty are the motion of the
  // picture's centre and a and b act around it. `start` must use the same box.
  double mx = (box.x0 + box.x1) / 2.0, my = (box.y0 + box.y1) / 2.0;
  // In a full 160-pixel box blocks start at 4, 20 and so on up to 132, nine along each axis and at
  // most 81 in all.
  for (int y = box.y0 + kMargin; y + kBlock + kMargin <= box.y1; y += kStep)
    for (int x = box.x0 + kMargin; x + kBlock + kMargin <= box.x1; x += kStep)
      if (mean_abs_deviation(a, x, y) >= kTexture)
        blocks.push_back({x, y, x + 8 - mx, y + 8 - my});

  MotionModel prediction;
  if (start) {
    prediction = *start;
  } else {
    Frame ha = half_size(a), hb = half_size(b);
    // Whole-number halving rounds down: rows 35 to 125 become 17 to 62.
    CropBox hbox{box.x0 / 2, box.y0 / 2, box.x1 / 2, box.y1 / 2};
    std::vector<BlockVector> coarse;
    for (const auto& bl : blocks) {
      auto f = search_block(ha, hb, kHalfSide, bl.x / 2, bl.y / 2, kCoarseBlock, 0, 0,
                            kCoarseRadius, hbox);
      // Shifts are doubled to full-size pixels while the centres already are full-size, so the
      // fitted model applies to the fine search unchanged.
      if (f) coarse.push_back({bl.cx, bl.cy, 2.0 * f->dx, 2.0 * f->dy});
    }
    auto m = fit_global_motion(coarse);
    // An empty list makes the following fit fail, and the pair becomes invalid.
    if (!m) return {};
    prediction = *m;
  }

  std::vector<BlockVector> out;
  for (const auto& bl : blocks) {
    // Each block gets its own prediction, since zoom and turn move the edges more than the centre.
    // With tx = 2, a = 0.05 and b = 0, a block at cx = -40 is expected at 0 and one at cx = 60 at
    // 5.
    int pdx = round_int(prediction.tx + prediction.a * bl.cx - prediction.b * bl.cy);
    int pdy = round_int(prediction.ty + prediction.b * bl.cx + prediction.a * bl.cy);
    auto f = search_block(a, b, kSide, bl.x, bl.y, kBlock, pdx, pdy, kFineRadius, box);
    if (!f) continue;
    auto offset = [&](int ex, int ey, int fx, int fy) {
      // Parabola through the errors one pixel either side (both inside the
      // box: search_block checked the four neighbours).
      double em = double(block_error(a, b, kSide, bl.x, bl.y, bl.x + ex, bl.y + ey, kBlock));
      double ep = double(block_error(a, b, kSide, bl.x, bl.y, bl.x + fx, bl.y + fy, kBlock));
      double e0 = double(f->error);
      // Curvature of the parabola. Errors 500, 100 and 300 give 600 and an offset of (500 - 300) x
      // 0.5 / 600 = 0.17, towards the side with the smaller error.
      double den = em - 2 * e0 + ep;
      // No curvature means no definite minimum, so the whole-pixel shift stands; this also avoids
      // a division by zero.
      if (!(den > 0)) return 0.0;
      return std::clamp((em - ep) * 0.5 / den, -0.5, 0.5);
    };
    double ox = offset(f->dx - 1, f->dy, f->dx + 1, f->dy);
    double oy = offset(f->dx, f->dy - 1, f->dx, f->dy + 1);
    out.push_back({bl.cx, bl.cy, f->dx + ox, f->dy + oy});
  }
  return out;
}

// Least squares for tx, ty, a and b, solved by elimination with row swaps. Needs vectors from at
// least two different centres; an empty list or a single centre leaves a zero pivot and gives
// nothing.
std::optional<Similarity> fit_similarity(std::span<const BlockVector> vectors) {
  // Normal equations of rows [1 0 cx -cy] = vx and [0 1 cy cx] = vy.
  double m[4][5] = {};
  // Adds one equation to the 4 x 4 sums; the fifth column holds the right-hand side and goes
  // through the same row operations.
  auto add = [&](const double row[4], double value) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) m[i][j] += row[i] * row[j];
      m[i][4] += row[i] * value;
    }
  };
  for (const auto& v : vectors) {
    const double rx[4] = {1, 0, v.cx, -v.cy};
    const double ry[4] = {0, 1, v.cy, v.cx};
    add(rx, v.vx);
    add(ry, v.vy);
  }
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    // Taking the largest entry as pivot keeps the factors k small and rounding errors from
    // growing.
    for (int r = col + 1; r < 4; ++r)
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    // Written as a negated >= so that NaN is refused as well.
    if (!(std::fabs(m[pivot][col]) >= kSmallestPivot)) return std::nullopt;
    if (pivot != col)
      for (int j = 0; j < 5; ++j) std::swap(m[col][j], m[pivot][j]);
    for (int r = col + 1; r < 4; ++r) {
      double k = m[r][col] / m[col][col];
      for (int j = col; j < 5; ++j) m[r][j] -= k * m[col][j];
    }
  }
  double p[4];
  // Back substitution from the last row up: p[i] needs the later unknowns already solved.
  for (int i = 3; i >= 0; --i) {
    double s = m[i][4];
    for (int j = i + 1; j < 4; ++j) s -= m[i][j] * p[j];
    p[i] = s / m[i][i];
  }
  for (double v : p)
    if (!std::isfinite(v)) return std::nullopt;
  return Similarity{p[0], p[1], p[2], p[3]};
}

// Fits three times, each later fit using only the vectors near the previous model. Both selections
// start from the full list, so a vector rejected by the crude first fit can return in the second.
std::optional<MotionModel> fit_global_motion(std::span<const BlockVector> vectors) {
  if (vectors.size() < kFewestVectors) return std::nullopt;
  auto first = fit_similarity(vectors);
  if (!first) return std::nullopt;
  auto in1 = inliers_of(*first, vectors);
  if (in1.size() < kFewestVectors) return std::nullopt;
  auto second = fit_similarity(in1);
  if (!second) return std::nullopt;
  auto in2 = inliers_of(*second, vectors);
  if (in2.size() < kFewestVectors) return std::nullopt;
  auto last = fit_similarity(in2);
  if (!last) return std::nullopt;
  // share counts the second selection against all vectors: 60 of 80 give 0.75. It feeds the
  // quality in classify_frames.
  return MotionModel{last->tx, last->ty, last->a, last->b,
                     double(in2.size()) / double(vectors.size())};
}

// Matches and fits one pair of full-size frames; without a model the pair is invalid and its model
// all zero.
PairMotion frame_pair_motion(const Frame& a, const Frame& b, const CropBox& box,
                             const std::optional<MotionModel>& start) {
  auto vectors = block_match(a, b, box, start);
  auto m = fit_global_motion(vectors);
  if (!m) return {};
  return {true, *m};
}

// Measures every neighbouring pair, adds up runs of three pairs for the rates, takes jitter from
// the change between successive pairs, then picks a label. `frames` is a copy the function may
// overwrite.
MotionResult classify_frames(std::uint64_t n, std::vector<Frame> frames) {
  if (frames.size() < 5) return unknown(n, 0);
  // Before the blur, which would smear the picture into the padding and move the edges.
  CropBox box = content_box(frames);
  for (auto& f : frames) f = smooth_frame(f);

  const std::size_t pairs = frames.size() - 1;
  std::vector<PairMotion> pm;
  pm.reserve(pairs);
  std::size_t valid = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    pm.push_back(frame_pair_motion(frames[i], frames[i + 1], box));
    if (pm.back().valid) ++valid;
  }
  const double P = double(pairs), V = double(valid);
  // Five frames give four pairs, which must all be valid; 25 frames give 24, of which 12 must be.
  // With 8 of 24 the confidence is 0.3 x 8 / 24 = 0.1.
  if (valid < 4 || V / P < 0.5) return unknown(n, 0.3 * V / P);

  std::vector<MotionModel> runs;
  double sum_tx = 0, sum_ty = 0, sum_log = 0, sum_b = 0;
  std::size_t covered = 0;
  for (std::size_t f = 0; f < pairs; f += kPairsPerRun) {
    // The last run may be shorter: ten pairs give three runs of three and one of one.
    std::size_t len = std::min(kPairsPerRun, pairs - f);
    bool all = true;
    MotionModel m;
    for (std::size_t i = f; i < f + len; ++i) {
      if (!pm[i].valid) all = false;
      m.tx += pm[i].model.tx;
      m.ty += pm[i].model.ty;
      m.a += pm[i].model.a;
      m.b += pm[i].model.b;
    }
    // A run with a gap adds neither motion nor time, so the rates still refer to the time
    // measured.
    if (!all) continue;
    if (len == kPairsPerRun) {
      // One direct measurement over the run keeps the sum's errors from adding up.
      auto direct = frame_pair_motion(frames[f], frames[f + 3], box, m);
      // If the direct measurement fails, the summed model stays in use.
      if (direct.valid) m = direct.model;
    }
    runs.push_back(m);
    sum_tx += m.tx;
    sum_ty += m.ty;
    // Scale factors multiply, so their logarithms are added. The lower limit keeps the logarithm
    // defined when a is -1 or less.
    sum_log += std::log(std::max(1.0 + m.a, 0.001));
    sum_b += m.b;
    covered += len;
  }
  const double T = double(covered) / kRate;
  if (!(T > 0) || runs.empty()) return unknown(n, 0.1);

  const double w = box.x1 - box.x0, h = box.y1 - box.y0;
  MotionResult r;
  r.n = n;
  // Picture sizes per second, positive for a pan to the right: the image then moves left, hence
  // the minus. A sum of -160 pixels over 4 s at width 160 gives 0.25.
  r.pan = -sum_tx / w / T;
  // No minus here: rows count downwards, and the image moves down when the camera tilts up.
  r.tilt = sum_ty / h / T;
  r.zoom = sum_log / T;
  const double turn = sum_b / T;

  double dsum = 0;
  std::size_t dcount = 0;
  // Looks at changes between successive pairs, so motion at constant speed adds nothing. Both
  // neighbours must be valid.
  for (std::size_t i = 0; i + 1 < pairs; ++i) {
    if (!pm[i].valid || !pm[i + 1].valid) continue;
    double ex = (pm[i + 1].model.tx - pm[i].model.tx) / w;
    double ey = (pm[i + 1].model.ty - pm[i].model.ty) / h;
    // At the box edge, half a width from the centre, a scale change of a shifts the image by a / 2
    // of the width; halving makes zoom comparable with pan and tilt.
    double ea = (pm[i + 1].model.a - pm[i].model.a) * 0.5;
    dsum += ex * ex + ey * ey + ea * ea;
    ++dcount;
  }
  // In squared percent of the picture size: a change of 0.01 per pair gives 1.
  double j2 = dcount == 0 ? 0 : 10000.0 * dsum / double(dcount);
  // Allows a quarter of the steady motion per pair as unevenness: a pan of 0.24 is 4 percent per
  // pair, so 1 percent is taken off, in squares.
  double steady = std::sqrt(r.pan * r.pan + r.tilt * r.tilt + 0.25 * r.zoom * r.zoom) / 6.0 *
                  100.0 * 0.25;
  r.jitter = std::sqrt(std::max(j2 - steady * steady, 0.0));
  r.smooth = clamp01(1.0 - r.jitter / 1.5);
  double share_sum = 0;
  for (const auto& p : pm)
    if (p.valid) share_sum += p.model.share;
  // Mean agreement of the valid pairs times the fraction of valid pairs: 0.8 with 18 of 24 valid
  // gives 0.6.
  const double quality = (share_sum / V) * (V / P);

  struct Axis {
    int id;  // 0 pan, 1 tilt, 2 zoom, 3 turn
    double strength;
  };
  std::array<Axis, 4> axes = {Axis{0, std::fabs(r.pan)}, Axis{1, std::fabs(r.tilt)},
                              Axis{2, 0.5 * std::fabs(r.zoom)}, Axis{3, 0.5 * std::fabs(turn)}};
  // Stable, so equal strengths keep the order pan, tilt, zoom, turn.
  std::stable_sort(axes.begin(), axes.end(),
                   [](const Axis& x, const Axis& y) { return x.strength > y.strength; });
  const double m1 = axes[0].strength, m2 = axes[1].strength;
  const double shake_conf = quality * std::clamp(r.jitter / 1.5, 0.5, 1.0);

  double conf = 0;
  // Strong jitter decides before any direction is looked at; from 0.75 to 1.0 it counts only when
  // no clear move is found.
  if (r.jitter >= 1.0) {
    r.label = "handheld";
    conf = shake_conf;
  } else if (m1 < 0.03) {
    if (r.jitter >= 0.75) {
      r.label = "handheld";
      conf = shake_conf;
    } else {
      r.label = "static";
      // Falls as motion or jitter nears its limit: m1 = 0.015 and jitter 0.3 give quality x 0.75 x
      // 0.8.
      conf = quality * (1 - m1 / 0.06) * (1 - r.jitter / 1.5);
    }
  } else {
    // 0 when two axes are equally strong, 1 when only one moves. m1 is at least 0.03 here, so the
    // division is defined.
    const double dominance = 1 - m2 / m1;
    const int axis = axes[0].id;
    const double rate = axis == 0 ? r.pan : axis == 1 ? r.tilt : axis == 2 ? r.zoom : turn;
    double agree = 0;
    for (const auto& run : runs) {
      // Signs must match those of the rates above, or a steady pan would count as disagreement.
      double comp = axis == 0 ? -run.tx : axis == 1 ? run.ty : axis == 2 ? run.a : run.b;
      if (comp * sign_of(rate) > 0) agree += 1;
    }
    const double k = std::isnan(rate) ? 0 : agree / double(runs.size());
    // Turn has no label of its own and falls through to the two cases below.
    if (axis != 3 && k >= 0.7 && dominance >= 0.4) {
      if (axis == 0) r.label = r.pan > 0 ? "pan_right" : "pan_left";
      if (axis == 1) r.label = r.tilt > 0 ? "tilt_up" : "tilt_down";
      if (axis == 2) r.label = r.zoom > 0 ? "push_in" : "pull_out";
      // Full confidence needs dominance 0.8, all runs agreeing and a strength of 0.06. Dominance
      // 0.5, k = 0.875 and m1 = 0.1 give quality x 0.625 x 0.875.
      conf = quality * std::min(1.25 * dominance, 1.0) * k * std::min(m1 / 0.06, 1.0);
    } else if (r.jitter >= 0.75) {
      r.label = "handheld";
      conf = quality * 0.5;
    } else {
      r.label = "smooth_move";
      conf = quality * 0.5 * std::max(dominance, 0.2);
    }
  }
  r.conf = std::isfinite(conf) ? textfmt::round_half_away(clamp01(conf), 2) : 0;
  return r;
}

namespace {

std::string three_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", textfmt::round_half_away(v, 3));
  return buf;
}

}  // namespace

std::optional<std::vector<std::string>> frame_args(const tastefootage::FootageFacts& clip) {
  double window = std::min(clip.span, kLongestWindow);
  // The negated comparison also refuses a NaN span.
  if (!(window >= kShortestWindow)) return std::nullopt;
  auto input = tastefootage::guarded_input(clip.path);
  if (!input) return std::nullopt;
  // Centres the window in the used stretch: in = 10 and span = 10 give a 4 s window from 13.
  double start = std::max(0.0, clip.in + (clip.span - window) * 0.5);
  // An infinite span passes the window test, being cut to 4 s, but makes the start infinite.
  if (!std::isfinite(start)) return std::nullopt;
  std::string prefix;
  // Rotation goes before the scaling, so the upright shape is what is fitted into the square.
  switch (tastefootage::snap_rotation(clip.rotation)) {
    case 90: prefix = "transpose=clock,"; break;
    case -90: prefix = "transpose=cclock,"; break;
    case 180: prefix = "hflip,vflip,"; break;
    default: break;
  }
  // 1920 x 1080 becomes 160 x 90 with 35 padded rows above and below, which content_box later cuts
  // off.
  std::string filter = "fps=6," + prefix +
                       "scale=160:160:force_original_aspect_ratio=decrease:flags=area,"
                       "pad=160:160:(ow-iw)/2:(oh-ih)/2,format=gray";
  // ffmpeg applies options to the next file named, so -ss and -t must stand before the input to
  // seek and limit the reading.
  std::vector<std::string> a = {"-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
                                "-ss", three_decimals(start), "-t", three_decimals(window)};
  a.insert(a.end(), input->begin(), input->end());
  for (const char* x : {"-an", "-sn", "-dn", "-filter_threads", "1", "-vf"}) a.push_back(x);
  a.push_back(filter);
  // The 25 frames equal kMostFrames, so the child writes no more than read_frames_pipe takes.
  for (const char* x : {"-frames:v", "25", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"})
    a.push_back(x);
  return a;
}

std::string read_frames_pipe(core::Fd pipe) {
  std::string out(kMostFrameBytes, '\0');
  std::size_t have = 0;
  while (have < kMostFrameBytes) {
    std::size_t want = std::min<std::size_t>(16384, kMostFrameBytes - have);
    ssize_t n = ::read(pipe.get(), out.data() + have, want);
    if (n < 0 && errno == EINTR) continue;  // a signal must not end the frames early
    // End of stream and read errors both end the loop; the bytes read so far are kept.
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

MotionRun measure_motion(const tastefootage::Tool& tool,
                         std::span<const tastefootage::FootageFacts> clips, std::uint64_t clip_count,
                         const std::function<bool()>& should_stop, const Budget& budget) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  MotionRun run;
  // Guards the unsigned subtraction, which would wrap if clip_count were the smaller.
  run.skipped = clip_count > clips.size() ? clip_count - clips.size() : 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& clip = clips[i];
    bool stop = should_stop && should_stop();
    auto left = budget.total - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (stop || left <= std::chrono::milliseconds(0)) {
      // Includes the current clip: stopping at index 2 of 5 adds 3.
      run.skipped += clips.size() - i;
      break;
    }
    auto args = frame_args(clip);
    // A clip that cannot be decoded still gets an "unknown" result and does not count as skipped.
    if (!args) {
      MotionResult r;
      r.n = clip.n;
      run.results.push_back(r);
      continue;
    }
    tastefootage::ChildRunPlan plan;
    plan.args = std::move(*args);
    // The last child gets only what is left of the total, since the budget is not checked while it
    // runs.
    plan.limit = std::min(left, budget.child);
    plan.poll = std::chrono::milliseconds(20);
    plan.rule = tastefootage::EndRule::kReaderOrExitZero;
    plan.lowest_priority = true;
    plan.reader = read_frames_pipe;
    auto bytes = tastefootage::run_tool_child(tool, plan);
    std::vector<Frame> frames;
    // Only whole frames are taken: 60,000 bytes give two and the remaining 8,800 are dropped.
    // Without output the list stays empty and the clip is "unknown".
    if (bytes)
      for (std::size_t at = 0; at + kFrameBytes <= bytes->size(); at += kFrameBytes)
        frames.emplace_back(bytes->begin() + static_cast<std::ptrdiff_t>(at),
                            bytes->begin() + static_cast<std::ptrdiff_t>(at + kFrameBytes));
    run.results.push_back(classify_frames(clip.n, std::move(frames)));
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  run.seconds = std::isfinite(secs) ? textfmt::round_half_away(secs, 2) : 0;
  return run;
}

MotionRun motion_of_clips(const tastefootage::Tool& tool,
                          std::span<const tastefootage::FootageFacts> facts,
                          std::span<const std::uint64_t> first,
                          const std::function<bool()>& should_stop, const Budget& budget) {
  std::vector<tastefootage::FootageFacts> list;
  // Numbers without a matching clip are passed over.
  for (std::uint64_t n : first) {
    auto it = std::find_if(facts.begin(), facts.end(),
                           [&](const tastefootage::FootageFacts& f) { return f.n == n; });
    if (it != facts.end()) list.push_back(*it);
  }
  std::vector<const tastefootage::FootageFacts*> others;
  for (const auto& f : facts)
    if (std::find(first.begin(), first.end(), f.n) == first.end()) others.push_back(&f);
  std::size_t k = others.size();
  std::size_t g = list.size() >= kMostClips ? 0 : kMostClips - list.size();
  if (k <= g) {
    for (const auto* f : others) list.push_back(*f);
  } else {
    // Spreads g picks over k clips: 300 clips and 200 places give indices 0, 1, 3, 4 and so on. As
    // k is larger than g, no index repeats.
    for (std::size_t j = 0; j < g; ++j) list.push_back(*others[j * k / g]);
  }
  // Needed when `first` alone names more than 200 clips.
  if (list.size() > kMostClips) list.resize(kMostClips);
  // Passing the full count makes the clips not chosen here appear in skipped.
  return measure_motion(tool, list, facts.size(), should_stop, budget);
}

namespace {

// Limited to [lo, hi] (not finite: 0), then `places` decimals.
double limit(double v, double lo, double hi, int places) {
  if (!std::isfinite(v)) return 0;
  return textfmt::round_half_away(std::clamp(v, lo, hi), places);
}

}  // namespace

core::Json summarize_motion(const MotionRun& run,
                            std::span<const tastefootage::FootageFacts> facts,
                            std::span<const StillTaken> stills) {
  constexpr std::size_t kMostEntries = 200;
  constexpr std::uint64_t kMostClipNumber = 10000;
  core::Json shots = core::Json::array();
  core::Json labels = core::Json::object();
  std::vector<std::pair<std::string, double>> known;  // label, unrounded jitter
  std::uint64_t left_out = 0;
  for (const auto& r : run.results) {
    auto clip = std::find_if(facts.begin(), facts.end(),
                             [&](const tastefootage::FootageFacts& f) { return f.n == r.n; });
    // Results without a matching clip vanish uncounted, while those refused below are added to
    // skipped.
    if (clip == facts.end()) continue;
    if (r.n < 1 || r.n > kMostClipNumber || shots.size() >= kMostEntries) {
      ++left_out;
      continue;
    }
    core::Json e = core::Json::object();
    e["conf"] = limit(r.conf, 0, 1, 2);
    e["dur"] = limit(clip->dur, 0, 100000, 2);
    e["jitter"] = limit(r.jitter, 0, 100, 2);
    e["label"] = r.label;
    e["n"] = r.n;
    e["pan"] = limit(r.pan, -5, 5, 3);
    e["smooth"] = limit(r.smooth, 0, 1, 2);
    e["start"] = limit(clip->start, 0, 1000000, 2);
    e["tilt"] = limit(r.tilt, -5, 5, 3);
    e["zoom"] = limit(r.zoom, -5, 5, 3);
    auto still = std::find_if(stills.begin(), stills.end(),
                              [&](const StillTaken& s) { return s.clip == r.n; });
    if (still != stills.end()) {
      e["still"] = still->still;
      if (still->strip) e["strip"] = true;
    }
    shots.push_back(std::move(e));
    labels[r.label] = labels.value(r.label, 0) + 1;
    // Unknown clips count in labels but not towards the main label or the shares.
    if (r.label != "unknown") known.emplace_back(r.label, r.jitter);
  }

  std::string main = "unknown";
  std::size_t best = 0;
  for (std::size_t i = 0; i + 1 < std::size(kLabels); ++i) {  // every label but "unknown"
    std::size_t count = static_cast<std::size_t>(std::count_if(
        known.begin(), known.end(), [&](const auto& k) { return k.first == kLabels[i]; }));
    // Strictly greater, so a tie goes to the label that comes first in kLabels.
    if (count > best) {
      best = count;
      main = std::string(kLabels[i]);
    }
  }
  double moving = 0, handheld = 0;
  if (!known.empty()) {
    double moved = 0, shaky = 0;
    for (const auto& [label, jitter] : known) {
      if (label != "static") moved += 1;
      // A pan with jitter 0.8 counts as shaky too. Static, a calm pan, that pan and a handheld
      // clip give moving 0.75 and handheld 0.5.
      if (label == "handheld" || jitter >= 0.75) shaky += 1;
    }
    moving = textfmt::round_half_away(moved / double(known.size()), 2);
    handheld = textfmt::round_half_away(shaky / double(known.size()), 2);
  }
  // Stops at the largest value instead of wrapping round.
  std::uint64_t skipped = run.skipped > UINT64_MAX - left_out ? UINT64_MAX : run.skipped + left_out;

  core::Json s = core::Json::object();
  s["handheld_share"] = handheld;
  s["labels"] = std::move(labels);
  s["main"] = main;
  // Must be read before shots is moved away below.
  s["measured"] = shots.size();
  s["moving_share"] = moving;
  s["seconds"] = limit(run.seconds, 0, 3600, 2);
  s["shots"] = std::move(shots);
  s["skipped"] = std::min<std::uint64_t>(skipped, 10000);
  s["v"] = 1;
  return s;
}

}  // namespace tastemotion
