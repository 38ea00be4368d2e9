/*
 * Checks camera-motion measurement on synthetic 160 by 160 grey frames, so no video tool runs. The
 * tests climb the same ladder as the measurement: crop box, smoothing and halving, block search,
 * the motion between two frames, the robust fit, the label for a whole clip, and last the JSON
 * summary of many clips. Motion is given as how the picture moves, while the labels name the
 * camera, so their directions are opposite. Expected numbers are worked out by hand from rounding
 * rules and limits, so changing a threshold in the measurement means reworking them here.
 */
#include "taste/tastemotion.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/motionframes.h"
#include "taste/tastefootage.h"

namespace {

namespace mf = support::motion;
using tastemotion::CropBox;
using tastemotion::Frame;

TEST(MotionFrames, ContentBoxFindsThePicture) {
  Frame pic = mf::render({});
  // Ten columns go from each side and twenty rows from top and bottom. The box's right and bottom
  // are exclusive: 160 - 10 = 150 and 160 - 20 = 140.
  Frame bordered = mf::with_border(pic, 10, 20, 0);
  std::vector<Frame> frames = {bordered, bordered, bordered};
  EXPECT_EQ(tastemotion::content_box(frames), (CropBox{10, 20, 150, 140}));

  // Picture in the middle frame only still counts; the other frames are fill.
  Frame black(tastemotion::kFrameBytes, 0);
  std::vector<Frame> middle = {black, black, bordered, black};  // index 4 / 2
  EXPECT_EQ(tastemotion::content_box(middle), (CropBox{10, 20, 150, 140}));

  // Uniform, within 1 level of the fill, or a box under 40 pixels: whole frame.
  Frame almost(tastemotion::kFrameBytes, 7);
  almost[5000] = 8;
  Frame narrow = mf::with_border(pic, 61, 0, 0);  // 38 columns of picture
  for (const auto& f : {Frame(tastemotion::kFrameBytes, 90), almost, narrow}) {
    std::vector<Frame> one = {f};
    EXPECT_EQ(tastemotion::content_box(one), (CropBox{0, 0, 160, 160}));
  }
}

TEST(MotionFrames, SmoothingAndHalfSize) {
  Frame f(tastemotion::kFrameBytes, 0);
  f[50 * 160 + 70] = 255;
  f[0] = 255;  // a corner: the edge pixel stands in for the missing neighbours
  // The weights are 1-2-1 both ways, over 16, with 8 added to round. A lone 255 keeps (4 x 255 +
  // 8) >> 4 = 64, gives 32 to a side neighbour and 16 to a diagonal one, and reaches nothing two
  // pixels away.
  Frame s = tastemotion::smooth_frame(f);
  EXPECT_EQ(s[50 * 160 + 70], 64);
  EXPECT_EQ(s[49 * 160 + 70], 32);
  EXPECT_EQ(s[50 * 160 + 71], 32);
  EXPECT_EQ(s[51 * 160 + 71], 16);
  EXPECT_EQ(s[49 * 160 + 69], 16);
  EXPECT_EQ(s[48 * 160 + 70], 0);
  EXPECT_EQ(s[0], (9 * 255 + 8) >> 4);  // (1+2)(1+2) of itself over 16

  Frame h(tastemotion::kFrameBytes, 0);
  h[0] = 1;
  h[1] = 2;
  h[160] = 2;
  h[161] = 0;  // sum 5: (5 + 2) / 4 = 1
  h[2] = 255;
  h[3] = 255;
  h[162] = 255;
  h[163] = 254;  // (1019 + 2) / 4 = 255
  // Each output pixel averages a 2 by 2 square, so half[1] comes from columns 2 and 3 of the first
  // two rows. The sum of 1019 checks that rounding up near white stays within a byte.
  Frame half = tastemotion::half_size(h);
  ASSERT_EQ(half.size(), 6400u);
  EXPECT_EQ(half[0], 1);
  EXPECT_EQ(half[1], 255);
}

TEST(MotionFrames, SearchRefusesTheWindowsEdge) {
  // B is A moved right by `shift`; searching with prediction 0 finds it only
  // when the best match lies inside the window, not on its edge.
  for (int shift : {2, 3}) {
    SCOPED_TRACE(shift);
    Frame a = tastemotion::smooth_frame(mf::render({}));
    Frame b = tastemotion::smooth_frame(mf::render({double(shift), 0}));
    // The 16-pixel block at (60, 60) is tried up to 3 pixels each way. A best match at 3 may be
    // the slope of a better one further out, so it is refused instead of being reported as a
    // displacement.
    auto found = tastemotion::search_block(a, b, 160, 60, 60, 16, 0, 0, 3, CropBox{});
    if (shift == 3) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->dx, 2);
      EXPECT_EQ(found->dy, 0);
    }
  }
  // At half size a 12-pixel displacement is on the edge of radius 12.
  Frame a = tastemotion::half_size(tastemotion::smooth_frame(mf::render({})));
  // Halving the frame halves the shift: 24 pixels become 12, right on the radius, and 22 become
  // 11, the largest that can still be accepted.
  Frame b12 = tastemotion::half_size(tastemotion::smooth_frame(mf::render({24, 0})));
  Frame b11 = tastemotion::half_size(tastemotion::smooth_frame(mf::render({22, 0})));
  CropBox half{0, 0, 80, 80};
  EXPECT_FALSE(tastemotion::search_block(a, b12, 80, 30, 30, 8, 0, 0, 12, half).has_value());
  auto f11 = tastemotion::search_block(a, b11, 80, 30, 30, 8, 0, 0, 12, half);
  ASSERT_TRUE(f11.has_value());
  EXPECT_EQ(f11->dx, 11);
  // A block at the box's edge: its neighbours would leave the box.
  EXPECT_FALSE(tastemotion::search_block(a, a, 80, 0, 30, 8, 0, 0, 3, half).has_value());
}

// Renders one picture under a known view and checks that the fitted model gives that view back.
// The field a is the scale less one, so growth to 1.04 must read as 0.04. The shift of -5.5 lies
// half a pixel from any whole number, so an answer in whole pixels would miss the 0.25 tolerance.
TEST(MotionFrames, PairMotionRecoversShiftZoomAndTurn) {
  struct Case {
    const char* name;
    mf::View b;
    double tx, ty, a, turn;
  };
  const Case cases[] = {
      {"3 right", {3, 0, 1, 0}, 3, 0, 0, 0},
      {"left and down", {-5.5, 7.25, 1, 0}, -5.5, 7.25, 0, 0},
      {"grows 4%", {0, 0, 1.04, 0}, 0, 0, 0.04, 0},
      {"turns", {0, 0, 1, 0.03}, 0, 0, 0, 0.03},
      {"still", {0, 0, 1, 0}, 0, 0, 0, 0},
  };
  Frame a = tastemotion::smooth_frame(mf::render({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame b = tastemotion::smooth_frame(mf::render(c.b));
    auto pm = tastemotion::frame_pair_motion(a, b, CropBox{});
    ASSERT_TRUE(pm.valid);
    EXPECT_NEAR(pm.model.tx, c.tx, 0.25);
    EXPECT_NEAR(pm.model.ty, c.ty, 0.25);
    EXPECT_NEAR(pm.model.a, c.a, 0.006);
    EXPECT_NEAR(pm.model.b, c.turn, 0.006);
    EXPECT_GT(pm.model.share, 0.8);
  }
  // A flat frame has no textured block, so no motion at all.
  Frame flat = mf::render({}, true);
  EXPECT_FALSE(tastemotion::frame_pair_motion(flat, flat, CropBox{}).valid);
  EXPECT_TRUE(tastemotion::block_match(flat, flat, CropBox{}, std::nullopt).empty());
  // A box under 24 pixels has no blocks.
  EXPECT_TRUE(tastemotion::block_match(a, a, CropBox{0, 0, 23, 160}, tastemotion::MotionModel{}).empty());
}

TEST(MotionFrames, RobustFit) {
  using tastemotion::BlockVector;
  // Lays points 10 apart, four to a row, starting at (-15, -15), all moving by (2, -1). Six points
  // fill one row and half of the next, so they spread in both directions; sixteen make a full
  // square.
  auto grid = [](int count) {
    std::vector<BlockVector> v;
    for (int i = 0; i < count; ++i) v.push_back({double(i % 4) * 10 - 15, double(i / 4) * 10 - 15, 2, -1});
    return v;
  };
  EXPECT_FALSE(tastemotion::fit_global_motion(grid(5)).has_value());
  auto six = tastemotion::fit_global_motion(grid(6));
  ASSERT_TRUE(six.has_value());
  EXPECT_NEAR(six->tx, 2, 1e-9);
  EXPECT_NEAR(six->ty, -1, 1e-9);
  EXPECT_DOUBLE_EQ(six->share, 1.0);

  auto wild = grid(16);
  // Three of the sixteen vectors are thrown far off. The fit must leave them out completely, since
  // an average over all would shift tx well beyond 1e-9, and share reports the 13 that agree: 13 /
  // 16 = 0.8125.
  wild[3].vx = 40;
  wild[9].vy = -30;
  wild[12].vx = -25;
  auto m = tastemotion::fit_global_motion(wild);
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(m->tx, 2, 1e-9);
  EXPECT_NEAR(m->ty, -1, 1e-9);
  EXPECT_NEAR(m->a, 0, 1e-9);
  EXPECT_DOUBLE_EQ(m->share, 13.0 / 16.0);

  // All vectors at one point: the scale and turn cannot be told apart.
  std::vector<BlockVector> same(8, BlockVector{0, 0, 1, 1});
  EXPECT_FALSE(tastemotion::fit_similarity(same).has_value());
}

// Runs whole 25-frame clips through classification. Equal pan and tilt have no leading direction
// and a turn has no label of its own, so both fall to smooth_move, where a confidence as low as
// 0.1 is accepted.
TEST(MotionClasses, FromFramesInMemory) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    const char* label;
    double min_conf;
  };
  const Case cases[] = {
      {"still camera", mf::steady(25, {0, 0, 1, 0}), "static", 0.8},
      {"content moves left: pan right", mf::steady(25, {-2, 0, 1, 0}), "pan_right", 0.5},
      {"content moves right: pan left", mf::steady(25, {2.5, 0, 1, 0}), "pan_left", 0.5},
      {"content moves down: tilt up", mf::steady(25, {0, 2, 1, 0}), "tilt_up", 0.5},
      {"content moves up: tilt down", mf::steady(25, {0, -2, 1, 0}), "tilt_down", 0.5},
      {"grows: push in", mf::steady(25, {0, 0, 1.02, 0}), "push_in", 0.5},
      {"shrinks: pull out", mf::steady(25, {0, 0, 1 / 1.02, 0}), "pull_out", 0.5},
      {"equal pan and tilt", mf::steady(25, {2, 2, 1, 0}), "smooth_move", 0.1},
      {"turning", mf::steady(25, {0, 0, 1, 0.02}), "smooth_move", 0.1},
      {"shaking", mf::shaky(25, 5, 7), "handheld", 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tastemotion::classify_frames(4, c.frames);
    EXPECT_EQ(r.n, 4u);
    EXPECT_EQ(r.label, c.label) << "pan " << r.pan << " tilt " << r.tilt << " zoom " << r.zoom
                                << " jitter " << r.jitter << " conf " << r.conf;
    EXPECT_GE(r.conf, c.min_conf);
    EXPECT_LE(r.conf, 1.0);
  }
  // Rates in box widths a second: 2 pixels a frame at 6 frames a second.
  auto pan = tastemotion::classify_frames(1, mf::steady(25, {-2, 0, 1, 0}));
  // A picture moving left by 2 pixels gives a positive pan, 2 x 6 / 160 = 0.075 box widths a
  // second.
  EXPECT_NEAR(pan.pan, 2.0 * 6 / 160, 0.005);
  EXPECT_LT(pan.jitter, 0.3);
  EXPECT_GT(pan.smooth, 0.8);
}

TEST(MotionClasses, UnknownWhenTooLittleToGoOn) {
  auto flat = std::vector<Frame>(25, mf::render({}, true));
  // An unknown result must carry zero in every rate, so that a half-measured number is not taken
  // for a real one. Confidence alone may differ from zero, to tell how much was usable.
  auto check = [](const tastemotion::MotionResult& r, double conf) {
    EXPECT_EQ(r.label, "unknown");
    EXPECT_DOUBLE_EQ(r.conf, conf);
    EXPECT_EQ(r.pan, 0);
    EXPECT_EQ(r.tilt, 0);
    EXPECT_EQ(r.zoom, 0);
    EXPECT_EQ(r.jitter, 0);
    EXPECT_EQ(r.smooth, 0);
  };
  check(tastemotion::classify_frames(1, flat), 0);
  check(tastemotion::classify_frames(1, mf::steady(4, {1, 0, 1, 0})), 0);
  check(tastemotion::classify_frames(1, {}), 0);
  // 25 frames, 24 pairs: 11 valid pairs is under half, conf 0.3 x 11 / 24.
  auto frames = mf::steady(25, {1, 0, 1, 0});
  // Six separate frames break 12 pairs and the last frame breaks one more, leaving 24 - 13 = 11.
  // Then 0.3 x 11 / 24 = 0.1375, which is rounded to 0.14.
  for (int i : {1, 3, 5, 7, 9, 11}) frames[i] = flat[0];  // each breaks two pairs
  frames[24] = flat[0];                                   // and the last pair
  check(tastemotion::classify_frames(1, frames), 0.14);
}

tastefootage::FootageFacts clip(std::uint64_t n, double start, double dur) {
  tastefootage::FootageFacts f;
  f.n = n;
  f.path = "/v/" + std::to_string(n) + ".mov";
  f.start = start;
  f.dur = dur;
  f.span = dur;
  return f;
}

tastemotion::MotionResult result(std::uint64_t n, const char* label, double jitter = 0) {
  tastemotion::MotionResult r;
  r.n = n;
  r.label = label;
  r.conf = 0.8;
  r.jitter = jitter;
  return r;
}

// Compares the whole JSON text, so key order, number format and left-out keys are all part of the
// contract. Clips 1 and 3 pan and clip 2 is static, which makes the moving share 2 / 3, written as
// 0.67.
TEST(MotionSummary, LabelsSharesAndEntries) {
  std::vector<tastefootage::FootageFacts> facts = {clip(1, 0, 2.5), clip(2, 2.5, 4), clip(3, 6.5, 1)};
  tastemotion::MotionRun run;
  run.results = {result(1, "pan_left"), result(2, "static"), result(3, "pan_left"),
                 result(99, "static")};  // no such clip: dropped, not counted
  // These values go past what the summary may hold: pan 7.2 is cut to 5.0, tilt -0.0126 is rounded
  // to -0.013, jitter to 0.12, the NaN zoom becomes 0.0, and 4000 seconds stop at 3600.
  run.results[0].pan = 7.2;
  run.results[0].conf = 1.004;
  run.results[0].jitter = 0.12345;
  run.results[0].tilt = -0.0126;
  run.results[1].zoom = std::nan("");
  run.skipped = 3;
  run.seconds = 4000;
  // Each entry holds the clip number, the still's number and whether it is a strip. Clip 2 has
  // none, so its shot has no "still" key, and "strip" is written just when true.
  std::vector<tastemotion::StillTaken> stills = {{1, 1, false}, {3, 2, true}};
  auto s = tastemotion::summarize_motion(run, facts, stills);
  EXPECT_EQ(core::compact(s),
            R"({"handheld_share":0.0,"labels":{"pan_left":2,"static":1},"main":"pan_left",)"
            R"("measured":3,"moving_share":0.67,"seconds":3600.0,"shots":[)"
            R"({"conf":1.0,"dur":2.5,"jitter":0.12,"label":"pan_left","n":1,"pan":5.0,"smooth":0.0,"start":0.0,"still":1,"tilt":-0.013,"zoom":0.0},)"
            R"({"conf":0.8,"dur":4.0,"jitter":0.0,"label":"static","n":2,"pan":0.0,"smooth":0.0,"start":2.5,"tilt":0.0,"zoom":0.0},)"
            R"({"conf":0.8,"dur":1.0,"jitter":0.0,"label":"pan_left","n":3,"pan":0.0,"smooth":0.0,"start":6.5,"still":2,"strip":true,"tilt":0.0,"zoom":0.0}],)"
            R"("skipped":3,"v":1})");
}

TEST(MotionSummary, MainLabelTiesAndLimits) {
  struct Case {
    std::vector<const char*> labels;
    const char* main;
    double moving, handheld;
  };
  // The first two cases are ties of one each. Neither order of arrival nor the alphabet explains
  // both winners, so the preference between labels is a rule of its own. The last case leaves the
  // unknown clip out of the share: 3 of 3 known clips move, not 3 of 4.
  const Case cases[] = {
      {{"static", "pan_left"}, "static", 0.5, 0},
      {{"smooth_move", "handheld"}, "handheld", 1, 0.5},
      {{"unknown", "unknown"}, "unknown", 0, 0},
      {{"unknown", "tilt_up", "tilt_up", "push_in"}, "tilt_up", 1, 0},
  };
  for (const auto& c : cases) {
    std::vector<tastefootage::FootageFacts> facts;
    tastemotion::MotionRun run;
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      facts.push_back(clip(i + 1, 0, 1));
      run.results.push_back(result(i + 1, c.labels[i]));
    }
    auto s = tastemotion::summarize_motion(run, facts, {});
    EXPECT_EQ(s["main"], c.main);
    EXPECT_EQ(s["moving_share"].get<double>(), c.moving);
    EXPECT_EQ(s["handheld_share"].get<double>(), c.handheld);
  }
  // Shaky smooth moves count as handheld; 201 results keep 200; skipped stops at 10,000.
  std::vector<tastefootage::FootageFacts> facts;
  tastemotion::MotionRun run;
  for (std::uint64_t i = 1; i <= 211; ++i) {
    facts.push_back(clip(i, 0, 1));
    run.results.push_back(result(i, "smooth_move", i % 2 ? 0.8 : 0.1));
  }
  // Of 211 results 11 are over the limit, and 9995 + 11 = 10006 is cut to 10000. The 200 kept hold
  // 100 with jitter 0.8, hence a handheld share of 0.5.
  run.skipped = 9995;
  auto s = tastemotion::summarize_motion(run, facts, {});
  EXPECT_EQ(s["measured"], 200);
  EXPECT_EQ(s["skipped"], 10000);
  EXPECT_EQ(s["handheld_share"].get<double>(), 0.5);
  EXPECT_EQ(s["labels"]["unknown"].is_null(), true);
  run.results.resize(201);
  run.skipped = 0;
  EXPECT_EQ(tastemotion::summarize_motion(run, facts, {})["skipped"], 1);
}

}  // namespace
