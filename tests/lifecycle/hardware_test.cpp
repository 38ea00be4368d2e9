// The hardware report: its readers of the tools' answers, its limits, and
// the probe with fake tools and a stored report.
#include "lifecycle/hardware.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/fsutil.h"
#include "core/json.h"
#include "platform/platform.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

TEST(HardwareText, MemoryAndScreens) {
  struct Mem {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // Units count in powers of 1024, so 1.5 GB is 1.5 x 1024^3 = 1610612736, the same as 1536 MB.
  // Case, a missing space and words around the number do not matter. A lone dot, two dots in one
  // number or no number at all gives no value, while a number too large for 64 bits stops at
  // UINT64_MAX instead of wrapping.
  const Mem mems[] = {
      {"1.5 GB", 1610612736ull}, {"1536 MB", 1610612736ull}, {"8 gb", 8589934592ull}, {"8GB", 8589934592ull},
      {"VRAM 512 mb shared", 536870912ull}, {".", std::nullopt}, {". GB", std::nullopt}, {"Unknown", std::nullopt},
      {"1.2.3 GB", std::nullopt}, {"", std::nullopt}, {"99999999999999999999999 GB", UINT64_MAX},
  };
  for (const auto& m : mems) {
    SCOPED_TRACE(m.text);
    EXPECT_EQ(hardware::memory_bytes(m.text), m.bytes);
  }
  EXPECT_EQ(hardware::screen_of("2560 x 1440 Retina"), (core::Json{{"height", 1440}, {"width", 2560}}));
  // The 4 of "4K" is passed over, because the pair needs a lower-case x between its two numbers.
  EXPECT_EQ(hardware::screen_of("4K 3840x2160"), (core::Json{{"height", 2160}, {"width", 3840}}));
  // A width too large to hold becomes null by itself; the height next to it is still reported.
  EXPECT_EQ(hardware::screen_of("99999999999999999999 x 5"), (core::Json{{"height", 5}, {"width", nullptr}}));
  EXPECT_EQ(hardware::screen_of("Retina"), std::nullopt);
  EXPECT_EQ(hardware::screen_of("2560 X 1440"), std::nullopt) << "the x is lower case";

  // The element after the SolidState key decides. Space before it and inside the tag is allowed,
  // and another kind of element gives "Unknown", not "HDD".
  EXPECT_EQ(hardware::drive_type("<key>SolidState</key>\n\t<true/>"), "SSD");
  EXPECT_EQ(hardware::drive_type("<key>SolidState</key><false />"), "HDD");
  EXPECT_EQ(hardware::drive_type("<key>SolidState</key><string>x</string>"), "Unknown");
  EXPECT_EQ(hardware::drive_type(""), "Unknown");
}

TEST(HardwareText, CleanTextAndLists) {
  // The carriage return and the line feed become one space apiece, hence two between the letters;
  // the outer spaces are trimmed.
  EXPECT_EQ(hardware::clean_text(core::Json(" a\r\nb ")), "a  b");
  EXPECT_EQ(hardware::clean_text(core::Json("  \n ")), nullptr);
  EXPECT_EQ(hardware::clean_text(core::Json(5)), nullptr);
  // Texts are cut at 160, so the two-byte character that starts at byte 200 is gone as a whole.
  EXPECT_EQ(hardware::clean_text(core::Json(std::string(200, 'e') + "\xc3\xa9")), std::string(160, 'e'));

  core::Json gpus = core::Json::array();
  gpus.push_back("not an object");
  // With the text pushed first the array holds 21 elements. Entries g0 to g15 must survive; if the
  // text used up a place, the last would be g14.
  for (int i = 0; i < 20; ++i) gpus.push_back({{"name", "g" + std::to_string(i)}, {"memory_bytes", i}});
  const std::string_view numbers[] = {"memory_bytes"};
  auto list = hardware::sanitize_list(gpus, "name", numbers);
  ASSERT_EQ(list.size(), 16u) << "16 at most; a non-object takes no place";
  EXPECT_EQ(list[0], (core::Json{{"memory_bytes", 0}, {"name", "g0"}}));
  EXPECT_EQ(list[15]["name"], "g15");
  struct Case {
    core::Json value;
    core::Json want;
  };
  // A number passes from 0 up to the largest signed 64-bit value. Negative, fractional and text
  // values become null, and so does 9223372036854775808, which is one too many.
  const Case cases[] = {
      {-1, nullptr}, {1.5, nullptr}, {"7", nullptr}, {9223372036854775807ll, 9223372036854775807ll},
      {9223372036854775808ull, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // The result has a fixed shape: the unknown member is dropped and the missing name appears as
    // null.
    EXPECT_EQ(hardware::sanitize_entry({{"memory_bytes", c.value}, {"extra", 1}}, "name", numbers),
              (core::Json{{"memory_bytes", c.want}, {"name", nullptr}}));
  }
  EXPECT_EQ(hardware::sanitize_list(core::Json::object(), "", numbers), core::Json::array());
}

TEST(HardwareText, TrimToSize) {
  core::Json report = {{"gpus", core::Json::array()}, {"footage_drives", core::Json::array()},
                       {"screens", core::Json::array()}};
  // An entry takes about 160 bytes as compact text, so the 48 entries below come to roughly 7.7
  // KB.
  const core::Json big = {{"name", std::string(150, 'x')}};
  for (int i = 0; i < 16; ++i) report["gpus"].push_back(big);
  for (int i = 0; i < 16; ++i) report["footage_drives"].push_back(big);
  for (int i = 0; i < 16; ++i) report["screens"].push_back(big);
  hardware::trim_to_size(report);
  EXPECT_LE(core::compact(report).size(), hardware::kReportBytes);
  // Equal lengths go screens first, then drives, then gpus.
  EXPECT_GE(report["gpus"].size(), report["footage_drives"].size());
  EXPECT_GE(report["footage_drives"].size(), report["screens"].size());
  // The sizes are unsigned, so a screens list longer than gpus would wrap to a huge number and
  // fail here as well. A difference of at most one shows that the lists are shortened in turns,
  // not one emptied before the next.
  EXPECT_LE(report["gpus"].size() - report["screens"].size(), 1u);
}

// A home, support and config folder of its own, and fake tools.
class Probe : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so TearDown has to clear these again. The home
  // and config folders are just named here; a test that needs files in them writes them itself.
  void SetUp() override {
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("CORVANE_DATA_DIR", dir_.mkdir("support").c_str(), 1);
    ::setenv("CORVANE_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    ::setenv("CORVANE_TEST_TOOLS_DIR", dir_.mkdir("tools").c_str(), 1);
    // system_profiler leaves a mark each time it runs.
    tool("system_profiler", "touch '" + (dir_ / "profiled").string() +
                                "'\necho '{\"SPDisplaysDataType\":[{\"_name\":\"GPU\",\"spdisplays_vram\":\"2 GB\"}]}'");
    tool("ioreg", "echo '  \"IOPlatformUUID\" = \"U-1\"'");
  }
  void TearDown() override {
    for (const char* v : {"HOME", "CORVANE_DATA_DIR", "CORVANE_CONFIG_DIR", "CORVANE_TEST_TOOLS_DIR"}) ::unsetenv(v);
  }
  // The written file has to be made executable, or the real spawner used by probe() could not
  // start it.
  void tool(const std::string& name, const std::string& body) {
    auto p = dir_.write("tools/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  core::Json probe() {
    return hardware::probe((dir_ / "data").string(), platform::system_spawner(), platform::system_clock());
  }
  // The removal succeeds only if the mark was there, so asking also clears it. Ask once after a
  // probe: a second question would be answered with false.
  bool profiled() { return fs::remove(dir_ / "profiled"); }
  // Seconds, the unit of probed_at in the stored report.
  double now() { return double(platform::system_clock().wall_ms()) / 1000.0; }

  support::ScopedTempDir dir_;
};

TEST_F(Probe, ProbesAndStores) {
  // The time is read on both sides of the probe, so the stored probed_at can be held between the
  // two, with a second to spare.
  const double before = now();
  auto r = probe();
  const double after = now();
  EXPECT_TRUE(profiled());
  EXPECT_EQ(r["gpus"], (core::Json::parse(R"([{"memory_bytes":2147483648,"name":"GPU"}])")));
  ASSERT_EQ(r["footage_drives"].size(), 1u) << "no config.json: the support folder's drive";
  EXPECT_EQ(r["footage_drives"][0]["type"], "Unknown") << "no diskutil here";
  // Other programs write meanwhile: the same volume, near enough.
  EXPECT_NEAR(r["free_disk_bytes"].get<double>(), double(*fsutil::free_bytes_near((dir_ / "support").string())), 1e9);
  EXPECT_NEAR(r["footage_drives"][0]["free_bytes"].get<double>(), r["free_disk_bytes"].get<double>(), 1e9);
  EXPECT_EQ(r["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_TRUE(r["download_mbps"].is_null());
  EXPECT_EQ(r["corvane_version"], "0.5.9");
  auto stored = core::Json::parse(support::read_file(dir_ / "data/hardware report.json"));
  EXPECT_TRUE(stored["probe"].is_object());
  EXPECT_GE(stored["probed_at"].get<double>(), before - 1);
  EXPECT_LE(stored["probed_at"].get<double>(), after + 1);

  // Without ioreg the fingerprint is null.
  fs::remove(dir_ / "tools/ioreg");
  // The report stored a moment ago is fresh enough to be used again, yet the fingerprint turns
  // null. It therefore comes from ioreg at this call and not from the stored probe.
  EXPECT_TRUE(probe()["fingerprint"].is_null());
}

TEST_F(Probe, StoredProbeAndSpeeds) {
  struct Case {
    const char* name;
    core::Json stored;
    bool probes_again;
    core::Json download;
  };
  // A memory size of 5 bytes fits no real machine, so finding it in the answer proves that the
  // stored probe was used.
  const core::Json probe_obj = {{"cpu", "Stored CPU"}, {"gpus", core::Json::array()}, {"ram_bytes", 5},
                                {"screens", core::Json::array()}};
  // A stored probe of 1800 seconds is used again and one of 7200 is not. A time or probe of the
  // wrong type counts as no stored probe, while a bad speed spoils just the speed: the probe is
  // still used and download_mbps is null.
  const Case cases[] = {
      {"30 minutes old", {{"probe", probe_obj}, {"probed_at", now() - 1800}, {"speed", {{"download_mbps", 94.5}}}},
       false, 94.5},
      {"two hours old", {{"probe", probe_obj}, {"probed_at", now() - 7200}}, true, nullptr},
      {"time as text", {{"probe", probe_obj}, {"probed_at", "now"}}, true, nullptr},
      {"probe a list", {{"probe", core::Json::array()}, {"probed_at", now()}}, true, nullptr},
      {"negative speed", {{"probe", probe_obj}, {"probed_at", now()}, {"speed", {{"download_mbps", -3}}}}, false,
       nullptr},
      {"speed as text", {{"probe", probe_obj}, {"probed_at", now()}, {"speed", {{"download_mbps", "fast"}}}}, false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written with indentation on purpose, so the check for compact text below proves that the
    // file was rewritten even when no new probe ran.
    dir_.write("data/hardware report.json", c.stored.dump(2));
    auto r = probe();
    EXPECT_EQ(profiled(), c.probes_again);
    EXPECT_EQ(r["download_mbps"], c.download);
    if (!c.probes_again) {
      EXPECT_EQ(r["cpu"], "Stored CPU");
      EXPECT_EQ(r["ram_bytes"], 5);
    }
    const std::string text = support::read_file(dir_ / "data/hardware report.json");
    auto again = core::Json::parse(text);
    EXPECT_EQ(text, core::compact(again)) << "rewritten compact";
    if (c.stored.contains("speed")) {
      // This holds for -3 and "fast" too: they are null in the answer but stay as they were in the
      // file.
      EXPECT_EQ(again["speed"], c.stored["speed"]) << "other members are kept";
    }
  }
}

TEST_F(Probe, FootageDrivesAndPremiere) {
  // A user root with two clients; one project's footage is a link to a
  // folder elsewhere on the same drive: the drive is listed once.
  dir_.mkdir("root/ClientA/Shoot1/01_raw_video");
  // Shoot2 must exist before the link can be created inside it.
  dir_.mkdir("root/ClientA/Shoot2");
  dir_.mkdir("root/_Library/Shoot3/01_raw_video");
  dir_.mkdir("elsewhere/raw");
  fs::create_directory_symlink(dir_ / "elsewhere/raw", dir_ / "root/ClientA/Shoot2/01_raw_video");
  dir_.write("config/config.json", core::Json{{"user_root", (dir_ / "root").string()}}.dump());
  // The fake tool appends its third argument to a file, so that file ends up with one line per
  // call.
  tool("diskutil", "echo \"$3\" >> '" + (dir_ / "asked").string() + "'\necho '<key>SolidState</key><true/>'");
  // Versions compare number by number: 25.1 beats 25.0.1 although it has fewer parts, and 9.99
  // loses although it would sort last as text. A name that is no version is passed over, and so is
  // the plain file 26.0 below.
  for (const char* v : {"24.0", "25.1", "25.0.1", "Profile-CreativeCloud", "9.99"})
    dir_.mkdir(std::string("home/Documents/Adobe/Premiere Pro/") + v);
  dir_.write("home/Documents/Adobe/Premiere Pro/26.0", "a file, not a folder");

  auto r = probe();
  EXPECT_EQ(r["premiere_version"], "25.1");
  ASSERT_EQ(r["footage_drives"].size(), 1u);
  EXPECT_EQ(r["footage_drives"][0]["type"], "SSD");
  EXPECT_EQ(support::read_file(dir_ / "asked"), (dir_ / "root").string() + "\n") << "one diskutil call per drive";
  EXPECT_NEAR(r["free_disk_bytes"].get<double>(), double(*fsutil::free_bytes_near((dir_ / "root").string())), 1e9);

  EXPECT_EQ(hardware::config_path(nullptr, "user_root"), std::nullopt);
  // The second value is a tilde and two backslashes, which are taken as separators after the home
  // folder. Blank text and a number give no path. The space after "/abs" stays, so a path that is
  // not blank is returned untrimmed.
  const core::Json cfg = {{"a", "~/x/y"}, {"b", "~\\\\z"}, {"c", "  "}, {"d", 5}, {"e", "/abs "}};
  EXPECT_EQ(hardware::config_path(&cfg, "a"), (dir_ / "home/x/y").string());
  EXPECT_EQ(hardware::config_path(&cfg, "b"), (dir_ / "home/z").string());
  EXPECT_EQ(hardware::config_path(&cfg, "c"), std::nullopt);
  EXPECT_EQ(hardware::config_path(&cfg, "d"), std::nullopt);
  EXPECT_EQ(hardware::config_path(&cfg, "e"), "/abs ");
}

}  // namespace
