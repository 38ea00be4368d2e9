/*
 * Tests how the video items of a scan's final cut become a list of footage clips, and how clips
 * are chosen from it for stills. Small helpers build the JSON, and the file check is passed in as
 * a function, so no real media is needed. read_footage_facts filters the items, works out source
 * span, in point and rotation, drops repeats, then sorts and numbers the rest. pick_still_clips
 * takes such a list and returns pointers into it, so the list must outlive the pick.
 */
#include "taste/tastefootage.h"

#include <gtest/gtest.h>

#include <set>

namespace {

core::Json scan_of(core::Json video) { return core::Json{{"final", {{"video", std::move(video)}}}}; }

// Builds an item that passes every filter, with a duration of 2 s. Fields in extra replace the
// defaults, so a case states only what it changes.
core::Json item(std::string path, core::Json extra = core::Json::object()) {
  core::Json e = {{"source", {{"kind", "media"}, {"path", path}}}, {"dur", 2.0}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

auto all_files = [](const std::string&) { return true; };

TEST(FootageFacts, WhichItemsBecomeClips) {
  struct Case {
    const char* name;
    core::Json element;
    bool kept;
  };
  // The extension is what follows the last dot, lower-cased by Unicode rules rather than ASCII
  // ones, and a name that merely starts with a dot has none. The duration must be a number above
  // zero; an integer will do, text will not.
  const Case cases[] = {
      {"plain", item("/v/a.mp4"), true},
      {"extension lower-cased", item("/v/clip.MOV"), true},
      {"KELVIN SIGN lower-cases to k", item("/v/clip.M\xE2\x84\xAAV"), true},
      {"dotted capital I is no plain i", item("/v/clip.AV\xC4\xB0"), false},
      {"invalid byte in the extension", item("/v/clip.mp\xFF"), false},
      {"dot first", item("/v/.mov"), false},
      {"no dot", item("/v/clip"), false},
      {"not the last extension", item("/v/clip.mp4.part"), false},
      {"parent component", item("/v/.."), false},
      {"photo", item("/v/a.jpg"), false},
      {"duration 0", item("/v/a.mp4", {{"dur", 0}}), false},
      {"duration text", item("/v/a.mp4", {{"dur", "2"}}), false},
      {"duration integer", item("/v/a.mp4", {{"dur", 3}}), true},
      {"not media", {{"source", {{"kind", "nested"}, {"path", "/v/a.mp4"}}}, {"dur", 2}}, false},
      {"no path", {{"source", {{"kind", "media"}}}, {"dur", 2}}, false},
      {"not an object", 42, false},
      {"missing file", item("/missing/a.mp4"), false},
  };
  // Stands in for the disk: every path exists except those under /missing/.
  auto is_file = [](const std::string& p) { return !p.starts_with("/missing/"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = tastefootage::read_footage_facts(scan_of(core::Json::array({c.element})), is_file);
    EXPECT_EQ(facts.size(), c.kept ? 1u : 0u);
  }
  // A scan without a usable video list gives no clips instead of an error: final is null or
  // absent, video is text, or the scan itself is an array.
  for (const auto& scan : {core::Json{{"final", nullptr}}, core::Json::object(),
                           core::Json{{"final", {{"video", "x"}}}}, core::Json::array()})
    EXPECT_TRUE(tastefootage::read_footage_facts(scan, all_files).empty());
}

TEST(FootageFacts, SpanInPointRotationAndTrack) {
  struct Case {
    const char* name;
    core::Json extra;
    double span, in;
    int rotation;
  };
  // Leaves "keys" out altogether when none is given, which differs from a count of 0.
  auto rot = [](core::Json value, core::Json keys = nullptr) {
    core::Json r = {{"value", value}};
    if (!keys.is_null()) r["keys"] = keys;
    return core::Json{{"motion", {{"rotation", r}}}};
  };
  // Span is source time: 3 s at speed 2 uses 6 s, while a speed of 0 or text counts as 1. A
  // negative in point becomes 0. Rotation snaps to a quarter turn after whole turns are removed,
  // so -450 gives -90 and 190.5 gives 180; 45, halfway, goes to 0. A whole number of keys above
  // zero means the rotation is animated and gives 0, but 3.0 does not count as such a number.
  const Case cases[] = {
      {"speed 2", {{"speed", 2}, {"dur", 3}}, 6, 0, 0},
      {"speed -1", {{"speed", -1}}, 2, 0, 0},
      {"speed 0", {{"speed", 0}}, 2, 0, 0},
      {"speed text", {{"speed", "2"}}, 2, 0, 0},
      {"in -2.5", {{"in", -2.5}}, 2, 0, 0},
      {"in 4", {{"in", 4}}, 2, 4, 0},
      {"270", rot(270), 2, 0, -90},
      {"text 270", rot(" 270 "), 2, 0, -90},
      {"100", rot(100), 2, 0, 90},
      {"45", rot(45), 2, 0, 0},
      {"-90", rot(-90), 2, 0, -90},
      {"350", rot(350), 2, 0, 0},
      {"190", rot(190.5), 2, 0, 180},
      {"-450", rot(-450), 2, 0, -90},
      {"animated", rot(90, 3), 2, 0, 0},
      {"keys 0", rot(90, 0), 2, 0, 90},
      {"keys 3.0", rot(90, 3.0), 2, 0, 90},
      {"text not a number", rot("ninety"), 2, 0, 0},
      {"value an object", rot(core::Json::object()), 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Json el = item("/v/a.mp4");
    for (auto& [k, v] : c.extra.items()) el[k] = v;
    auto facts = tastefootage::read_footage_facts(scan_of(core::Json::array({el})), all_files);
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].span, c.span);
    EXPECT_EQ(facts[0].in, c.in);
    EXPECT_EQ(facts[0].rotation, c.rotation);
  }
  // NaN and infinity, which 1e308 * 10 overflows to, have no nearest quarter turn and must give 0.
  EXPECT_EQ(tastefootage::snap_rotation(std::nan("")), 0);
  EXPECT_EQ(tastefootage::snap_rotation(1e308 * 10), 0);
}

TEST(FootageFacts, DuplicatesOrderAndNumbers) {
  // Clips sort by start, then track, then their place in the array. That puts both a.mov clips
  // before c.mov, all at start 1 on track 1, and b.mov on track 2 after them. Repeats are found by
  // the tidied path, so "/v//a.mov/" equals "/v/a.mov", and a missing in point equals 0.
  core::Json video = core::Json::array({
      item("/v/late.mp4", {{"start", 9}}),
      item("/v/b.mov", {{"start", 1}, {"track", 2}}),
      item("/v/a.mov", {{"start", 1}, {"track", 2.0}}),  // a float track counts as 1
      item("/v//a.mov/", {{"start", 1}, {"in", 0}}),      // the same clip again: dropped
      item("/v/a.mov", {{"start", 1}, {"in", 1}}),        // another in point: kept
      item("/v/c.mov", {{"start", 1}}),                   // track 1, after a.mov in the array
      item("/v/first.mp4", {{"start", "x"}}),             // start 0
  });
  auto facts = tastefootage::read_footage_facts(scan_of(video), all_files);
  std::vector<std::string> paths;
  for (const auto& f : facts) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/v/first.mp4", "/v/a.mov", "/v/a.mov", "/v/c.mov",
                                             "/v/b.mov", "/v/late.mp4"}));
  // Numbers start at 1 and are given after sorting and dropping, so they have no gaps.
  for (std::size_t i = 0; i < facts.size(); ++i) EXPECT_EQ(facts[i].n, i + 1);
  EXPECT_EQ(facts[2].in, 1);
}

TEST(FootageFacts, ManyClipsOfOneMiddlePoint) {
  // 100,000 clips that share their middle point, each also spelt a second
  // way: half are dropped. Comparing each clip with every earlier one would
  // take some 10^10 path comparisons here; the run must not grow that way.
  constexpr std::size_t kClips = 100'000;
  core::Json video = core::Json::array();
  for (std::size_t i = 0; i < kClips; ++i) {
    std::string name = std::to_string(i) + ".mov";
    video.push_back(item("/v/" + name, {{"start", i}}));
    // The same file once the "." part is tidied away. The rising start keeps the result in number
    // order, which the checks of the first and last path need.
    video.push_back(item("/v/./" + name, {{"start", i}}));
  }
  auto facts = tastefootage::read_footage_facts(scan_of(std::move(video)), all_files);
  ASSERT_EQ(facts.size(), kClips);
  EXPECT_EQ(facts.front().path, "/v/0.mov");
  EXPECT_EQ(facts.back().path, "/v/99999.mov");
  EXPECT_EQ(facts.back().n, kClips);
}

TEST(FootageFacts, StillPick) {
  struct Case {
    std::size_t count;
    std::vector<std::size_t> first;
    std::size_t last;
  };
  // At most 40 clips are picked, spread evenly: pick i is i * count / 40, rounded down. For 100
  // clips that gives 0, 2, 5, 7, 10 and finally 39 * 100 / 40 = 97. With 41 the last pick is 39,
  // so the final clip is left out.
  const Case cases[] = {
      {3, {0, 1, 2}, 2},
      {40, {0, 1, 2}, 39},
      {41, {0, 1, 2}, 39},
      {100, {0, 2, 5, 7, 10}, 97},
  };
  for (const auto& c : cases) {
    std::vector<tastefootage::FootageFacts> facts(c.count);
    auto pick = tastefootage::pick_still_clips(facts);
    ASSERT_EQ(pick.size(), std::min<std::size_t>(c.count, 40));
    // Subtracting the start of the vector turns each returned pointer back into an index.
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(pick[i] - facts.data(), long(c.first[i]));
    EXPECT_EQ(pick.back() - facts.data(), long(c.last));
  }
  EXPECT_TRUE(tastefootage::pick_still_clips({}).empty());
}

}  // namespace
