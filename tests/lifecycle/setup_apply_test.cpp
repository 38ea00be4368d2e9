/*
 * Runs setup against a temporary home and checks both what it answers and what it leaves on disk.
 * The fixture points the environment at its own folders; apply_location or apply_workspace then
 * makes folders and writes config.json, which the tests read back through read_config. Answers are
 * compared as raw text where key order counts and as parsed JSON elsewhere. Narrower ScopedEnv
 * values stand in for drives, disk limits and the program folder within a block. The last test
 * runs the same verb as a separate program to check its exit codes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/fsutil.h"
#include "core/settings.h"
#include "lifecycle/setup.h"
#include "support/program.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using support::ScopedEnv;

// A home folder with a Desktop, and the config and support folders inside
// it, for one test.
class SetupTest : public ::testing::Test {
 protected:
  // Just the Desktop is created. The config and support folders are left for the code under test
  // to make, so a test also notices if it fails to.
  SetupTest()
      : home_env("HOME", dir.str()),
        config_env("CORVANE_CONFIG_DIR", (dir / "config").string()),
        support_env("CORVANE_DATA_DIR", (dir / "support").string()),
        desktop_env("CORVANE_DESKTOP", (dir / "Desktop").string()),
        app_env("CORVANE_APP", nullptr) {
    dir.mkdir("Desktop");
  }
  std::string desktop() const { return (dir / "Desktop").string(); }
  std::string config_file() const { return dir.read("config/config.json"); }

  // Must stay declared before the environment members: they take their paths from it while they
  // are constructed, and members are destroyed in reverse order, so the variables go before the
  // folder does.
  support::ScopedTempDir dir;
  ScopedEnv home_env, config_env, support_env, desktop_env, app_env;
};

TEST_F(SetupTest, ConfigIsWrittenInItsFixedForm) {
  // The members are given out of order, with one unknown name and one accented letter, to show
  // what the writer arranges by itself.
  core::Json config{{"zeta", 1},        {"version", 1},          {"workspace", "/W\u00e9"},
                    {"user_root", nullptr}, {"user_root_volume", {{"folder", "F"}, {"label", "T7"}, {"serial", nullptr}}},
                    {"inbox", nullptr}};
  ASSERT_TRUE(setup::write_config(config).ok());
  // Known members come in a fixed order, absent ones are not added and the unknown zeta goes last.
  // The nested volume has an order of its own. The accented letter is written as an ASCII escape,
  // and no newline ends the file.
  EXPECT_EQ(config_file(),
            "{\n"
            "  \"workspace\": \"/W\\u00e9\",\n"
            "  \"inbox\": null,\n"
            "  \"version\": 1,\n"
            "  \"user_root\": null,\n"
            "  \"user_root_volume\": {\n"
            "    \"serial\": null,\n"
            "    \"label\": \"T7\",\n"
            "    \"folder\": \"F\"\n"
            "  },\n"
            "  \"zeta\": 1\n"
            "}");
  EXPECT_EQ(setup::read_config(), config);
  // Valid JSON that is not an object counts as no config at all.
  dir.write("config/config.json", "[1]");
  EXPECT_FALSE(setup::read_config().has_value());
}

TEST_F(SetupTest, LocationOnTheDesktopMakesTheProjectsFolder) {
  const std::string projects = desktop() + "/Corvane Studio Projects";
  const std::string data = (dir / "data").string();
  // Letter case, quotation marks and outer spaces must not matter. The second and third rounds
  // also show that applying over an existing projects folder succeeds.
  for (const std::string& place : std::vector<std::string>{"DeskTop", "\"desktop\"", "  " + desktop() + " "}) {
    SCOPED_TRACE(place);
    auto answer = setup::apply_location(place, data);
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    // The warnings depend on this machine's disk; they are those of the Desktop.
    EXPECT_EQ(answer->rfind("{\"user_root\": \"" + projects + "\", \"warnings\": [", 0), 0u) << *answer;
    // The parsed list is compared with a fresh call on the Desktop itself, so the check holds on a
    // full disk as well as an empty one.
    EXPECT_EQ((*core::parse_json(*answer))["warnings"], core::Json(setup::location_warnings(desktop())));
  }
  EXPECT_EQ(dir.read("Desktop/Corvane Studio Projects/.corvane-projects"), "Corvane projects folder. Keep this file.\n");
  for (const char* f : {"Desktop/Corvane Studio Projects/No client", "Desktop/Corvane Studio Projects/_Library/LUTs",
                        "support/cache/proxies", "support/logs", "support/backups", "support/library"})
    EXPECT_TRUE(fs::is_directory(dir / f)) << f;
  auto config = *setup::read_config();
  EXPECT_EQ(config["workspace"], projects);
  EXPECT_EQ(config["user_root"], projects);
  EXPECT_EQ(config["version"], 1);
  EXPECT_EQ(config["user_root_volume"], nullptr);
  // The count pins the whole set of members: a new one in the config has to be added here too.
  EXPECT_EQ(config.size(), 9u);
  EXPECT_EQ(settings::get_string(data, "projects_root"), projects);

  // A second apply keeps the marker and carries `exports` over.
  dir.write("Desktop/Corvane Studio Projects/.corvane-projects", "mine");
  // The config is built anew at an apply and not edited in place: `exports` comes through as it
  // was, even as an object, while an unknown member is lost.
  config["exports"] = {{"any", "value"}};
  config["extra"] = true;
  ASSERT_TRUE(setup::write_config(config).ok());
  ASSERT_TRUE(setup::apply_location("desktop", std::nullopt).ok());
  EXPECT_EQ(dir.read("Desktop/Corvane Studio Projects/.corvane-projects"), "mine");
  auto again = *setup::read_config();
  EXPECT_EQ(again["exports"], (core::Json{{"any", "value"}}));
  EXPECT_FALSE(again.contains("extra"));
}

TEST_F(SetupTest, LocationFailuresChangeNothing) {
  dir.mkdir("Desktop/inside");
  struct Case {
    std::string place;
    std::string text;
  };
  const std::string not_top =
      "Choose the Desktop or a drive: the folder is always 'Corvane Studio Projects' at its top, never inside "
      "another folder";
  // A place that does not exist has its own text, which repeats the path. An existing folder that
  // is neither the Desktop nor the top of a drive gets the other one, and "~" is refused just as
  // the home folder is.
  const Case cases[] = {
      {(dir / "nowhere").string(), (dir / "nowhere").string() + " is not available: connect the drive or choose another place"},
      {desktop() + "/inside", not_top},
      {dir.str(), not_top},
      {"~", not_top},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    auto r = setup::apply_location(c.place, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.text);
  }
  // The Desktop inside the program folder: refused before any folder is made.
  dir.write("app.json", "{}");
  // The program folder is now the whole temporary folder, Desktop included. This value covers the
  // fixture's own setting until the end of the test.
  ScopedEnv app("CORVANE_APP", dir.str());
  auto r = setup::apply_location("desktop", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, setup::kInProgramFolder);
  EXPECT_FALSE(fs::exists(dir / "Desktop/Corvane Studio Projects"));
  // The config file is checked last, so this also covers the refused places of the loop above.
  EXPECT_FALSE(fs::exists(dir / "config/config.json"));
}

TEST_F(SetupTest, WorkspaceModeAndItsSpaceWarning) {
  // A path that starts neither at the root nor at the home folder is refused instead of being
  // resolved against the current folder.
  auto relative = setup::apply_workspace("Work/2024");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().text, "Please give a drive letter (for example E) or a full path (for example E:\\Corvane).");

  // An earlier config with a mix of values: the cache and exports texts must be carried over, the
  // inbox of the wrong type must become null, and the user root must be cleared, since a workspace
  // replaces it.
  ASSERT_TRUE(setup::write_config({{"cache", "~/mycache"}, {"inbox", 5}, {"exports", "/x"}, {"user_root", "/old"}}).ok());
  {
    // Limits far below zero cannot be reached by any disk, so the warnings list is empty on every
    // machine. The spaces and the exponent show which number forms are read.
    ScopedEnv warn("CORVANE_WARN_FREE_GB", " -1e12 "), stop("CORVANE_STOP_FREE_GB", "-1e12");
    auto r = setup::apply_workspace("~/Work");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, "{\"workspace\": \"" + dir.str() + "/Work\", \"warnings\": []}");
  }
  auto config = *setup::read_config();
  // The config keeps the tilde as it was typed, but the folders are made at the expanded place.
  // That is why mycache/proxies exists under the home folder and Work has no cache of its own.
  EXPECT_EQ(config["cache"], "~/mycache");
  EXPECT_EQ(config["inbox"], nullptr);
  EXPECT_EQ(config["exports"], "/x");
  EXPECT_EQ(config["user_root"], nullptr);
  EXPECT_TRUE(fs::is_directory(dir / "mycache/proxies"));
  EXPECT_TRUE(fs::is_directory(dir / "Work/clients/me"));
  EXPECT_FALSE(fs::exists(dir / "Work/cache"));
  {
    // Thresholds above any disk: the about-left warning, and the workspace is still applied.
    ScopedEnv warn("CORVANE_WARN_FREE_GB", "1e12");
    // Which of the two texts depends on this machine's free space, which
    // other work on the machine moves: read before and after the apply, and
    // near the line of one shoot either text is right.
    auto left_gb = [&] {
      auto space = setup::free_bytes(dir.str());
      EXPECT_TRUE(space.has_value());
      // What one shoot of 60 GB would leave, in units of 1024^3 bytes. If the free space cannot be
      // read the result is 0, which falls in the range where either text is accepted.
      return space ? double(space->first) / (1024.0 * 1024 * 1024) - 60 : 0.0;
    };
    const double before = left_gb();
    auto r = setup::apply_workspace(dir.str() + "/Other");
    ASSERT_TRUE(r.ok());
    const double after = left_gb();
    auto warnings = (*core::parse_json(*r))["warnings"];
    ASSERT_EQ(warnings.size(), 1u) << *r;
    const std::string w = warnings[0];
    const bool about_left =
        w.find(" GB would be left after one typical shoot (60 GB). Ingest warns below 1000000000000 GB and "
               "stops below 15 GB.") != std::string::npos;
    const bool cannot_fit =
        w == "This drive cannot fit one typical shoot (60 GB of footage). Choose a bigger drive or an external SSD.";
    // With 200 GB free both readings give 140, so the about-left text is required. With 40 GB they
    // give -20 and the drive cannot fit a shoot. With 60.5 GB the 0.5 left is too close to call.
    if (std::min(before, after) >= 1) {
      EXPECT_TRUE(about_left) << w;
    } else if (std::max(before, after) < -1) {
      EXPECT_TRUE(cannot_fit) << w;
    } else {
      EXPECT_TRUE(about_left || cannot_fit) << w;
    }
    EXPECT_TRUE(fs::is_directory(dir / "Other/Projects"));
  }
  // A file where a folder belongs.
  dir.write("afile", "x");
  // No folder can be made below a plain file. The part of the text after the colon is not
  // compared, just printed if the check fails.
  auto blocked = setup::apply_workspace(dir.str() + "/afile/W");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text.rfind(dir.str() + "/afile/W could not be made: ", 0), 0u) << blocked.error().text;
}

TEST_F(SetupTest, ChoicesListTheDesktopAndTheStartUpVolume) {
  auto answer = core::parse_json(setup::choices());
  ASSERT_TRUE(answer.ok());
  // No config has been written in this test, hence no setup and no workspace.
  EXPECT_EQ((*answer)["setup"], false);
  EXPECT_EQ((*answer)["workspace"], nullptr);
  auto& locations = (*answer)["locations"];
  // At least two, not exactly two: drives connected to this machine may follow.
  ASSERT_GE(locations.size(), 2u);
  EXPECT_EQ(locations[0]["label"], "Desktop");
  EXPECT_EQ(locations[0]["folder"], desktop() + "/Corvane Studio Projects");
  // The Desktop entry lacks the member altogether; it is not simply false as for the start-up
  // volume.
  EXPECT_FALSE(locations[0].contains("external"));
  EXPECT_EQ(locations[1]["location"], "/");
  EXPECT_EQ(locations[1]["external"], false);
  // The key order of the answer.
  const std::string text = setup::choices();
  EXPECT_EQ(text.rfind("{\"setup\": false, \"workspace\": null, \"suggested_workspace\": ", 0), 0u) << text;
  EXPECT_NE(text.find("{\"location\": \"" + desktop() + "\", \"label\": \"Desktop\", \"folder\": "), std::string::npos);
}

TEST_F(SetupTest, ADriveIsListedAndTakesTheProjectsFolderAtItsTop) {
  const std::string volumes = (dir / "Volumes").string();
  // Drives are looked for in this folder instead of the real one, so the complete list of labels
  // can be compared whatever is connected to the machine.
  ScopedEnv root("CORVANE_TEST_VOLUMES_ROOT", volumes);
  dir.mkdir("Volumes/T7/sub");
  dir.mkdir("elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "Volumes/Linked");
  auto answer = *core::parse_json(setup::choices());
  std::vector<std::string> labels;
  for (const auto& l : answer["locations"]) labels.push_back(l["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Desktop", "/", "T7 (" + volumes + "/T7)"}));  // no link
  EXPECT_EQ(answer["locations"][2]["folder"], volumes + "/T7/Corvane Studio Projects");

  // The same drive is refused one level down and accepted at its top.
  auto inside = setup::apply_location(volumes + "/T7/sub", std::nullopt);
  ASSERT_FALSE(inside.ok());
  auto r = setup::apply_location(volumes + "/T7", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto config = *setup::read_config();
  EXPECT_EQ(config["user_root"], volumes + "/T7/Corvane Studio Projects");
  // For a drive the config also records its label and the folder's name below the top. For the
  // Desktop this member is null.
  EXPECT_EQ(config["user_root_volume"],
            (core::Json{{"folder", "Corvane Studio Projects"}, {"label", "T7"}, {"serial", nullptr}}));
  EXPECT_TRUE(fs::exists(dir / "Volumes/T7/Corvane Studio Projects/.corvane-projects"));
}

TEST(SetupRules, SmallHelpers) {
  // A top is the root, however it is spelled, or a single name right below /Volumes, with or
  // without a closing slash. /Volumes itself, anything deeper and relative paths are not.
  for (const char* p : {"/", "//", "/.", "/Volumes/T7", "/Volumes/T7/"}) EXPECT_TRUE(setup::is_drive_top(p)) << p;
  for (const char* p : {"/Volumes", "/Volumes/T7/x", "/Users/x", "Volumes/T7"}) EXPECT_FALSE(setup::is_drive_top(p)) << p;
  {
    ScopedEnv home("HOME", "/h");
    // The tilde stands for the home folder when it is alone or followed by a slash. "~x" stays as
    // it is and does not become another user's home.
    EXPECT_EQ(setup::expand_tilde("~"), "/h");
    EXPECT_EQ(setup::expand_tilde("~/x"), "/h/x");
    EXPECT_EQ(setup::expand_tilde("~x"), "~x");
    EXPECT_EQ(setup::expand_tilde("x~"), "x~");
  }
  {
    ScopedEnv gb("CORVANE_WARN_FREE_GB", " 25 ");
    // Outer spaces are ignored in the number; text that is not a number, as in the next block,
    // gives the fallback of 30.
    EXPECT_EQ(setup::env_gb("CORVANE_WARN_FREE_GB", 30), 25);
  }
  {
    ScopedEnv gb("CORVANE_WARN_FREE_GB", "lots");
    EXPECT_EQ(setup::env_gb("CORVANE_WARN_FREE_GB", 30), 30);
  }
  EXPECT_EQ(fsutil::absolute_path("/nonexistent-volume-xyz/a/b"), "/nonexistent-volume-xyz/a/b");
  auto warnings = setup::location_warnings("/Users/me/Toolbox");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].rfind("This Desktop is synced to the cloud", 0), 0u);
}

TEST(SetupVerb, UsageAndFailuresEndWithTwo) {
  support::ScopedTempDir dir;
  support::ProgramOptions opts;
  // The program gets its folders through its own environment. The Desktop folder D is named but
  // not created, which the last case relies on.
  opts.env = {{"HOME", dir.str()}, {"CORVANE_CONFIG_DIR", (dir / "c").string()}, {"CORVANE_DESKTOP", (dir / "D").string()}};
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  // Wrong usage, including both modes at once, gives CV-1014. A well-formed command that fails
  // while running gives CV-1011. The exit code is 2 for both, so a caller has to read `code` to
  // tell them apart.
  const Case cases[] = {
      {{"setup"}, "CV-1014"},
      {{"setup", "list"}, "CV-1014"},
      {{"setup", "apply"}, "CV-1014"},
      {{"setup", "apply", "--location", "desktop", "--workspace", "/x"}, "CV-1014"},
      {{"setup", "apply", "--location", "desktop"}, "CV-1011"},  // no Desktop folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = support::run_helper(c.args, opts);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    auto line = core::parse_json(r.out);
    ASSERT_TRUE(line.ok()) << r.out;
    EXPECT_EQ((*line)["code"], c.code);
    EXPECT_FALSE(line->contains("ok"));
  }
  // A workspace does not need the Desktop, so the same environment succeeds here.
  auto ok = support::run_helper({"setup", "apply", "--workspace", (dir / "W").string()}, opts);
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out.rfind("{\"workspace\": ", 0), 0u);
}

}  // namespace
