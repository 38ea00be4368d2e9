/*
 * Feeds small hand-made inputs to three functions of taste and compares exact results: the name
 * cleaner, the reel classifier and the builder of scan records. The first two are driven by tables
 * of cases, so a new rule needs only a new row. The record tests start from one scan document made
 * by a shared helper, then spoil or extend a single part of it.
 */
#include "analysis/taste.h"

#include <gtest/gtest.h>

using core::Json;

namespace {

// The one sequence sits at index 0, which the default final_index points to. The final cut's video
// list starts empty, so a test can push its own clips into it.
Json scan_with(Json stats, Json final_index = 0, Json aspect = "9:16") {
  return Json{{"folder", "Acme Final Cut"},
              {"final_index", final_index},
              {"sequences", {{{"name", "x"}, {"aspect", aspect}, {"stats", stats}}}},
              {"final", {{"video", Json::array()}}}};
}

}  // namespace

TEST(CleanName, NoiseWordsSeparatorsAndTitleCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A capital follows each non-letter, hence "2Nd" and "Joe'S". "Final" goes in "Acme Final Cut"
  // but stays in "final_acme", and a name with nothing left becomes "(unknown)". The literals are
  // split after \x9F and \xA9 because a hex escape would swallow a following "e" or "C" as another
  // digit.
  const Case cases[] = {
      {"Acme Final Cut", "Acme"},
      {"final_acme", "Final Acme"},
      {"ACME-promo__2nd", "Acme Promo 2Nd"},
      {"Project 7", "(unknown)"},
      {"", "(unknown)"},
      {" _-_ ", "(unknown)"},
      {"joe's edit", "Joe'S"},
      {"2024-05-01 Acme", "(unknown)"},
      {"Acme V2", "Acme"},
      {"stra\xC3\x9F" "e", "Stra\xC3\x9F" "e"},
      {"\xC3\x9F" "uper", "SSuper"},
      {"\xC3\xA9" "COLE", "\xC3\x89" "cole"},
  };
  for (const auto& c : cases) EXPECT_EQ(taste::clean_name(c.in), c.out) << c.in;
}

TEST(ReelType, FromTheStatistics) {
  struct Case {
    Json stats;
    const char* type;
  };
  // Neighbouring rows differ in one value to fix a limit: 7 overlays on 7 shots is voiceover, 8 on
  // 7 is talking; 3.5 cuts is music-led, 3 is not. The text "2" does not count as two tracks.
  const Case cases[] = {
      {{{"audio_tracks_used", 2}, {"overlay_clips", 7}, {"shots", 7}}, "voiceover"},
      {{{"audio_tracks_used", 3}, {"overlay_clips", 7}, {"shots", 7}}, "mixed"},
      {{{"audio_tracks_used", 2}, {"overlay_clips", 8}, {"shots", 7}}, "talking"},
      {{{"audio_tracks_used", 1}, {"cuts_per_10s", 3.5}, {"shots", 12}}, "music-led"},
      {{{"audio_tracks_used", 1}, {"cuts_per_10s", 3}, {"shots", 12}}, "natural-sound"},
      {{{"audio_tracks_used", 1}, {"cuts_per_10s", 3.5}}, "natural-sound"},
      {{{"audio_tracks_used", "2"}, {"cuts_per_10s", 3.5}, {"shots", 1}}, "music-led"},
      {nullptr, "natural-sound"},
  };
  for (const auto& c : cases) EXPECT_EQ(taste::reel_type(c.stats), c.type) << c.stats.dump();
}

TEST(ScanRecord, FinalIndexAndSwitches) {
  Json stats{{"audio_tracks_used", 1}, {"shots", 3}, {"audio_effects", Json::array()}, {"text_items", 2}};
  // The type matters as well as the sign: 1.0 is refused, while the integer 5 further down still
  // gives a record.
  for (Json bad : {Json(nullptr), Json(-1), Json(1.0), Json("0")})
    EXPECT_FALSE(taste::build_scan_record(scan_with(stats, bad), Json::object(), "A/B")) << bad.dump();
  Json missing = scan_with(stats);
  missing.erase("final_index");
  EXPECT_FALSE(taste::build_scan_record(missing, Json::object(), "A/B"));

  auto r = taste::build_scan_record(scan_with(stats), Json::object(), "Acme/Shoot 1");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["kind"], "taste_scan");
  EXPECT_EQ((*r)["project_id"], "Acme/Shoot 1");
  EXPECT_EQ((*r)["schema_version"], 1);
  EXPECT_EQ((*r)["data"]["client"], "Acme");
  EXPECT_EQ((*r)["data"]["reel_type"], "natural-sound");
  const Json& v = (*r)["data"]["values"];
  // Statistics the scan lacks stay in the record as null, so the count does not depend on the
  // input.
  EXPECT_EQ(v.size(), 21u);
  EXPECT_EQ(v["aspect"], "9:16");
  EXPECT_EQ(v["shots"], 3);
  EXPECT_EQ(v["duration_s"], nullptr);

  auto audio = taste::build_scan_record(scan_with(stats), Json{{"scan_audio", true}, {"scan_text", false}}, "p");
  // One switch turned on adds one group, 21 + 1 = 22; scan_text set to false adds nothing.
  EXPECT_EQ((*audio)["data"]["values"].size(), 22u);
  EXPECT_EQ((*audio)["data"]["values"]["audio"],
            (Json{{"effects", Json::array()}, {"level_db_median", nullptr}, {"volume_keyframed", nullptr},
                  {"transitions", nullptr}}));

  // An index beyond the list: nulls everywhere, still a record.
  auto beyond = taste::build_scan_record(scan_with(stats, 5), Json{{"scan_text", true}}, "p");
  ASSERT_TRUE(beyond);
  EXPECT_EQ((*beyond)["data"]["values"]["aspect"], nullptr);
  EXPECT_EQ((*beyond)["data"]["values"]["shots"], nullptr);
  EXPECT_EQ((*beyond)["data"]["values"]["text"], (Json{{"items", nullptr}, {"samples", nullptr}}));
}

TEST(ScanRecord, GraphicFilesOfTheFinalCut) {
  Json scan = scan_with(Json::object());
  for (const char* t : {"Logo.PNG", "logo.png", "Lower Third.mogrt", "clip.mov", "Title.AI", "logo.png"})
    scan["final"]["video"].push_back(Json{{"source", {{"title", t}}}});
  // A source of the wrong type is passed over without failing the record.
  scan["final"]["video"].push_back(Json{{"source", "not an object"}});
  auto r = taste::build_scan_record(scan, Json{{"scan_graphics", true}}, "p");
  ASSERT_TRUE(r);
  // Extensions match in either case, but duplicates are dropped only on an exact match, so
  // "Logo.PNG" and "logo.png" both stay. The order is by bytes, capitals first, not by appearance.
  EXPECT_EQ((*r)["data"]["values"]["graphics"]["files"],
            (Json{"Logo.PNG", "Lower Third.mogrt", "Title.AI", "logo.png"}));
}
