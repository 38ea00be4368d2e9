/*
 * Checks the install and uninstall steps against a temporary home folder, looking at both the
 * reported step texts and what is on disk afterwards. The fixture points the home, config and
 * support variables into that folder and builds the context from them, while a fake platform
 * answers for variables, programs and debug mode. Tests then call the whole install or uninstall,
 * or edit a single AI app's configuration, and read the files back. Steps are addressed by their
 * position, so a change in their order breaks many checks at once. The last test runs the real
 * program instead, in an environment of its own.
 */
#include "lifecycle/sysinstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/settings.h"
#include "pipeline/runner.h"
#include "support/program.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using support::ScopedEnv;

// Answers from its public members, which a test fills before calling a step, so no real user
// setting is read or changed.
class FakePlatform final : public sysinstall::InstallPlatform {
 public:
  std::map<std::string, std::string> env;
  std::set<std::string> programs;
  int debug_calls = 0;
  // No stored user variable exists, which is why the uninstall report says "no Helper variable".
  std::optional<std::string> user_variable(const std::string&) override { return std::nullopt; }
  // Reports success and keeps nothing; a later user_variable() call still finds no value.
  core::Status set_user_variable(const std::string&, const std::string&) override { return core::Done{}; }
  // Looks in the map and not in the process environment, so PREMIERE_TEMP_DIR has to be set
  // through `env` to have an effect here.
  std::optional<std::string> env_var(const std::string& name) override {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  }
  // Counts its calls so that a test can show a signed panel does not ask for debug mode. The two
  // labels appear in the panel step's text.
  core::Result<std::vector<std::string>> enable_cep_debug_mode() override {
    ++debug_calls;
    return std::vector<std::string>{"CSXS.9", "CSXS.10"};
  }
  bool find_program(const std::string& name) override { return programs.count(name) > 0; }
};

// A home folder with the config and support folders inside it, and an
// installed app folder with the panel, the bridge and node.
class InstallTest : public ::testing::Test {
 protected:
  // The variables are set in the initializer list, before the body builds ctx, so the context
  // already sees the temporary folders. The null value leaves CODEX_HOME unset, which puts the
  // third app's file at .codex/config.toml under the home folder.
  InstallTest()
      : home_env("HOME", dir.str()),
        config_env("CORVANE_CONFIG_DIR", (dir / "config").string()),
        support_env("CORVANE_DATA_DIR", (dir / "support").string()),
        app3_env("CODEX_HOME", nullptr) {
    dir.write("app/panel/CSXS/manifest.xml", "<manifest/>");
    dir.write("app/panel/index.html", "panel");
    // This file and the link below are planted to be left out of the installed copy.
    dir.write("app/panel/.DS_Store", "junk");
    dir.write("app/panel/js/main.js", "js");
    fs::create_symlink("/etc/passwd", dir / "app/panel/link");
    dir.write("app/node/bin/node", "#!node");
    dir.write("app/bridge/node_modules/premiere-pro-mcp/dist/index.js", "bridge");
    // The second argument is only a path to be reported; nothing has to exist there.
    ctx = sysinstall::install_context((dir / "app").string(), "/Applications/Corvane.app/Contents/MacOS/helper");
  }
  std::string app1_config() const { return sysinstall::ai_app_config_path(ctx, sysinstall::kApp1); }
  std::string app2_config() const { return sysinstall::ai_app_config_path(ctx, sysinstall::kApp2); }
  std::string app3_config() const { return sysinstall::ai_app_config_path(ctx, sysinstall::kApp3); }
  // Joins name and text as "step: detail", so that one comparison covers the number, the order and
  // the wording of the steps. The "ok" and "required" fields are not included.
  static std::vector<std::string> details(const std::vector<core::Json>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s["step"].get<std::string>() + ": " + s["detail"].get<std::string>());
    return out;
  }

  // Must stay declared before the variables and the context: members are initialized in this order
  // and the others use its path. Destruction runs backwards, so the variables are restored before
  // the folder goes.
  support::ScopedTempDir dir;
  ScopedEnv home_env, config_env, support_env, app3_env;
  sysinstall::InstallContext ctx;
  FakePlatform fake;
};

// The inner braces around the one argument make a JSON array, while the pairs make objects. Only
// the command varies between tests.
core::Json bridge_entry(const std::string& node) {
  return {{"command", node}, {"args", {"/b/index.js"}}, {"env", {{"PREMIERE_TEMP_DIR", "/t"}}}};
}

TEST_F(InstallTest, InstallStepsAndTheirReport) {
  // The folder of the configuration file is enough for the app to count as present; the file
  // itself does not exist yet.
  fs::create_directories(fs::path(app1_config()).parent_path());  // the first app is present
  auto steps = sysinstall::install_system(ctx, fake);
  ASSERT_EQ(steps.size(), 4u);
  const std::string panel = ctx.cep_extensions + "/com.corvane.premiere";
  // Without PREMIERE_TEMP_DIR the folder lies under the home folder's Library, not under the
  // support folder that the fixture moved.
  const std::string bridge = dir.str() + "/Library/Application Support/Corvane/premiere-mcp-bridge";
  EXPECT_EQ(details(steps),
            (std::vector<std::string>{
                "Premiere panel: " + panel + " (unsigned: CEP debug mode on for CSXS.9, CSXS.10)",
                "Bridge folder: " + bridge,
                "Corvane Helper: /Applications/Corvane.app/Contents/MacOS/helper; settings " + dir.str() +
                    "/support/Helper/helper.json (tools_root)",
                "AI apps: ai-app-1: corvane-bridge",
            }));
  // The AI apps step may fail without making the whole install fail.
  EXPECT_EQ(steps[3]["required"], false);
  EXPECT_EQ(core::compact(steps[0]).rfind(R"({"detail":)", 0), 0u);  // keys in byte order
  EXPECT_TRUE(fs::exists(panel + "/js/main.js"));
  EXPECT_FALSE(fs::exists(panel + "/.DS_Store"));
  // exists() alone would follow a copied link and answer for its target, so the name itself is
  // looked at.
  EXPECT_FALSE(fs::exists(fs::symlink_status(panel + "/link")));
  struct stat st{};
  ASSERT_EQ(::stat(bridge.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Uninstall relies on this record later when it decides whether the bridge folder may be
  // removed.
  EXPECT_EQ((*core::parse_json(dir.read("config/connector.json")))["dir"], bridge);
  EXPECT_EQ(settings::get_string((dir / "support/Helper").string(), "tools_root"),
            dir.str() + "/Library/Application Support/Corvane/tools");
  auto app1 = *core::parse_json(support::read_file(app1_config()));
  // The entry starts the node program inside the app folder, not one found on PATH.
  EXPECT_EQ(app1["mcpServers"]["corvane-bridge"]["command"], dir.str() + "/app/node/bin/node");
  EXPECT_EQ(app1["mcpServers"]["corvane-bridge"]["env"]["PREMIERE_TEMP_DIR"], bridge);
  auto report = *core::parse_json(dir.read("config/install_report.json"));
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["steps"].size(), 4u);
  EXPECT_EQ(report["time"].get<std::string>().size(), 29u);

  // A signed panel runs no debug-mode command; a second run repairs and adds nothing new.
  dir.write("app/panel/META-INF/signatures.xml", "<sig/>");
  // The signature file added above is enough to make the panel count as signed; its content here
  // is only a placeholder element.
  auto again = sysinstall::install_system(ctx, fake);
  // Still the one call from the first run.
  EXPECT_EQ(fake.debug_calls, 1);
  EXPECT_EQ(again[0]["detail"], panel + " (signed)");
  EXPECT_NE(again[2]["detail"].get<std::string>().find("(nothing new)"), std::string::npos);
  EXPECT_FALSE(fs::exists(app1_config() + ".bak-corvane")) << "the file did not exist before the first change";
}

TEST_F(InstallTest, FailedStepsAreReportedAndTheOthersStillRun) {
  // Each of the four steps meets some damage: no manifest for the panel, a broken connector.json
  // for the bridge folder, a settings file that is no object, and no node program for the AI apps.
  fs::remove(dir / "app/panel/CSXS/manifest.xml");
  fs::remove(dir / "app/node/bin/node");
  dir.write("support/Helper/helper.json", "[1, 2]");
  dir.write("config/connector.json", "{damaged");
  fake.programs.insert("claude");  // the second app's program is on PATH
  auto steps = sysinstall::install_system(ctx, fake);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0]["detail"], "No panel at " + dir.str() + "/app/panel");
  // The two damaged files are treated differently. connector.json is written anew and the step
  // succeeds, while helper.json is kept byte for byte and its step fails.
  EXPECT_EQ(steps[1]["ok"], true);
  EXPECT_EQ(steps[2]["detail"], dir.str() + "/support/Helper/helper.json is damaged: kept as it is");
  EXPECT_EQ(dir.read("support/Helper/helper.json"), "[1, 2]");
  // The bridge's index.js is still in place; the absent node program alone leads to this text.
  EXPECT_EQ(steps[3]["detail"], "Corvane Bridge is missing from the app folder");
  EXPECT_FALSE(sysinstall::required_steps_ok(steps));
  // The damaged connector.json ends as an object with only "dir".
  auto connector = *core::parse_json(dir.read("config/connector.json"));
  EXPECT_EQ(connector.size(), 1u);
  EXPECT_TRUE(connector.contains("dir"));
}

// The Bridge folder: one of ours is made and locked; a folder of the user's
// is used as it is; "/", the home folder and the system's folders are refused.
TEST_F(InstallTest, TheBridgeFolderIsOnlyLockedInsideOurArea) {
  fs::create_directories(dir / "Documents");
  // These bits add up to 0750. The folder must still have that mode afterwards, while a folder
  // that was locked would show 0700.
  fs::permissions(dir / "Documents", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A check of the path's text alone would let this one pass, because only resolving the link
  // shows that it is the root folder.
  fs::create_symlink("/", dir / "to-root");
  // A regular file where a parent folder is needed makes creation fail with "Not a directory",
  // error 20.
  dir.write("file", "x");
  const std::string theirs = " (not a Corvane folder: its permissions were left as they are)";
  const std::string refused = " is not a Corvane folder: nothing was changed";
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    std::string detail;
    mode_t mode;  // of the folder afterwards; 0: not looked at
  };
  const std::string ours = dir.str() + "/support/bridge-tmp";
  // The cases fall into three groups: refused places, which change nothing; an existing folder of
  // the user's, used but not locked; and folders the installer makes, locked to 0700 even outside
  // the support folder. "/LIBRARY" must match the system folder regardless of letter case, and
  // blanks around a value are dropped.
  const Case cases[] = {
      {"the root folder", "/", false, "/" + refused, 0},
      {"a link to the root folder", dir.str() + "/to-root", false, dir.str() + "/to-root" + refused, 0},
      {"the home folder", dir.str(), false, dir.str() + refused, 0},
      {"a system folder", "/usr/share", false, "/usr/share" + refused, 0},
      {"a system folder in other letters", "/LIBRARY", false, "/LIBRARY" + refused, 0},
      {"a folder of the user's", dir.str() + "/Documents", true, dir.str() + "/Documents" + theirs, 0750},
      {"a missing folder of the user's", dir.str() + "/Later/bridge", true, dir.str() + "/Later/bridge", 0700},
      {"a file where the folder belongs", dir.str() + "/file/bridge", false,
       dir.str() + "/file/bridge could not be made: Not a directory (os error 20)", 0},
      {"inside the support folder, with blanks", "  " + ours + " ", true, ours, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the record of the case before, so that a folder found in it afterwards was written
    // by this run.
    fs::remove(dir / "config/connector.json");
    fake.env["PREMIERE_TEMP_DIR"] = c.value;
    // The temporary folder is also the home folder, so a wrong lock on the home folder would show
    // as a changed mode.
    const mode_t home_before = support::mode_of(dir.path());
    auto steps = sysinstall::install_system(ctx, fake);
    EXPECT_EQ(steps[1]["ok"], c.ok);
    EXPECT_EQ(steps[1]["detail"], c.detail);
    EXPECT_EQ(support::mode_of(dir.path()), home_before) << "the home folder's mode changed";
    auto connector = *core::parse_json(dir.read("config/connector.json"));
    if (c.ok) {
      // The record holds the trimmed path. For the last case the two leading blanks and the
      // trailing one are gone.
      EXPECT_EQ(connector["dir"], runner::trim_white_space(c.value));
      // The mask 07777 keeps the set-id and sticky bits too, so the comparison would notice if one
      // had been added.
      EXPECT_EQ(support::mode_of(runner::trim_white_space(c.value)) & 07777, c.mode);
    } else {
      // A refused folder must not be recorded, because uninstall uses the record to choose what to
      // remove.
      EXPECT_FALSE(connector.contains("dir"));
    }
  }
}

TEST_F(InstallTest, JsonEntriesAreAddedReplacedAndRemoved) {
  const std::string app = dir.str() + "/app";
  dir.write(".claude.json",
            R"({"theme":"dark","mcpServers":{"other":{"command":"x"},"corvane-engine":{"command":"old"},)"
            R"("premiere-pro":{"command":")" + app + R"(/node/bin/node"}}})");
  const std::string original = dir.read(".claude.json");
  // Gives the names passed in plus "premiere-pro", but the latter only when its command lies
  // inside the app folder. The order counts in this comparison.
  auto names = sysinstall::entry_names_to_remove(ctx, sysinstall::kApp2, {"corvane-engine"});
  EXPECT_EQ(names, (std::vector<std::string>{"corvane-engine", "premiere-pro"}));
  auto add = std::pair<std::string, core::Json>("corvane-bridge", bridge_entry("/n"));
  // The result is true when the file was written and false when the new text equals the old one.
  ASSERT_EQ(sysinstall::edit_mcp_config(ctx, sysinstall::kApp2, add, names).value(), true);
  auto after = *core::parse_json(dir.read(".claude.json"));
  EXPECT_EQ(after["theme"], "dark");
  // Three entries, less the two removed, plus the one added, leaves two; "other" is not ours and
  // stays.
  EXPECT_EQ(after["mcpServers"].size(), 2u);
  EXPECT_EQ(after["mcpServers"]["corvane-bridge"]["type"], "stdio");  // the second app's entries only
  // The backup is compared with the exact earlier text, not with a parsed form.
  EXPECT_EQ(dir.read(".claude.json.bak-corvane"), original);
  // Again: the same text, nothing written, the backup stays the first one.
  ASSERT_EQ(sysinstall::edit_mcp_config(ctx, sysinstall::kApp2, add, {"corvane-engine"}).value(), false);
  // Uninstall without our names changes nothing; with them it removes them.
  ASSERT_EQ(sysinstall::edit_mcp_config(ctx, sysinstall::kApp2, std::nullopt, {"nothing-here"}).value(), false);
  // True here because the entry added above is really there to be removed, which leaves only
  // "other".
  ASSERT_EQ(sysinstall::edit_mcp_config(ctx, sysinstall::kApp2, std::nullopt, {"corvane-bridge"}).value(), true);
  EXPECT_EQ((*core::parse_json(dir.read(".claude.json")))["mcpServers"].size(), 1u);

  // A premiere-pro entry of someone else's folder stays.
  dir.write(".claude.json", R"({"mcpServers":{"premiere-pro":{"command":")" + app + R"(-other/node"}}})");
  // "app-other" begins with the same letters as the app folder but is a different folder, so the
  // comparison has to end at a path separator.
  EXPECT_EQ(sysinstall::entry_names_to_remove(ctx, sysinstall::kApp2, {}), std::vector<std::string>{});
  // Damaged files are left alone.
  for (const char* text : {R"({"mcpServers":[]})", "[1]", "{not json"}) {
    // Three kinds of damage: "mcpServers" of the wrong type, a top level that is no object, and
    // text that is no JSON. In each case the edit fails and the text stays.
    SCOPED_TRACE(text);
    dir.write(".claude.json", text);
    auto r = sysinstall::edit_mcp_config(ctx, sysinstall::kApp2, add, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, app2_config() + " is damaged: kept as it is");
    EXPECT_EQ(dir.read(".claude.json"), text);
  }
  // A missing file becomes a file with only our entry, no backup.
  ASSERT_EQ(sysinstall::edit_mcp_config(ctx, sysinstall::kApp1, add, {}).value(), true);
  // Fixes the exact layout: two blanks of indent, keys in byte order and a final line feed. There
  // is no "type" key, unlike in the second app's entry.
  EXPECT_EQ(support::read_file(app1_config()),
            "{\n  \"mcpServers\": {\n    \"corvane-bridge\": {\n      \"args\": [\n        \"/b/index.js\"\n      ],\n"
            "      \"command\": \"/n\",\n      \"env\": {\n        \"PREMIERE_TEMP_DIR\": \"/t\"\n      }\n    }\n  }\n}\n");
  EXPECT_FALSE(fs::exists(app1_config() + ".bak-corvane"));
}

TEST_F(InstallTest, TomlTablesAreEditedLineByLine) {
  // The entry to remove has a table and a sub-table, and both must go. The comment, the other
  // tables and their blank lines must survive, and the last line deliberately lacks its line feed.
  const std::string toml =
      "# my settings\nmodel = \"m\"\n\n[mcp_servers.other]\ncommand = \"o\"\n\n[mcp_servers.corvane-engine]\n"
      "command = \"old\"\n[mcp_servers.corvane-engine.env]\nA = \"1\"\n\n[profile]\nx = 1";
  dir.write(".codex/config.toml", toml);
  // The value contains a backslash followed by the letter n, and quotation marks. Written without
  // escaping, a TOML reader would take the first as a line feed and end the string at the second.
  auto add = std::pair<std::string, core::Json>("corvane-bridge", bridge_entry("C:\\n \"q\""));
  ASSERT_EQ(sysinstall::edit_mcp_config(ctx, sysinstall::kApp3, add, {"corvane-engine"}).value(), true);
  // The new tables go at the end after one blank line, and "x = 1" first gets the line feed it
  // lacked. The sub-table follows its own table.
  const std::string want =
      "# my settings\nmodel = \"m\"\n\n[mcp_servers.other]\ncommand = \"o\"\n\n[profile]\nx = 1\n\n"
      "[mcp_servers.corvane-bridge]\ncommand = \"C:\\\\n \\\"q\\\"\"\nargs = [\"/b/index.js\"]\n\n"
      "[mcp_servers.corvane-bridge.env]\nPREMIERE_TEMP_DIR = \"/t\"\n";
  EXPECT_EQ(dir.read(".codex/config.toml"), want);
  EXPECT_EQ(dir.read(".codex/config.toml.bak-corvane"), toml);
  // A second identical edit must find its own output unchanged; otherwise each install would add
  // blank lines or move tables.
  ASSERT_EQ(sysinstall::edit_mcp_config(ctx, sysinstall::kApp3, add, {"corvane-engine"}).value(), false);
  ASSERT_EQ(sysinstall::edit_mcp_config(ctx, sysinstall::kApp3, std::nullopt, {"corvane-bridge"}).value(), true);
  // Taking the entry out also takes the blank line put in front of it, so adding and removing
  // leave no trace beyond the final line feed.
  EXPECT_EQ(dir.read(".codex/config.toml"),
            "# my settings\nmodel = \"m\"\n\n[mcp_servers.other]\ncommand = \"o\"\n\n[profile]\nx = 1\n");
  // premiere-pro pointing into the app folder, found in the TOML text.
  dir.write(".codex/config.toml", "[mcp_servers.premiere-pro]\ncommand = \"" + dir.str() + "/app/node/bin/node\"\n");
  EXPECT_EQ(sysinstall::entry_names_to_remove(ctx, sysinstall::kApp3, {}), std::vector<std::string>{"premiere-pro"});
  // A file that is no TOML at all is kept as it is.
  dir.write(".codex/config.toml", "this is = = not toml\n[[[");
  // The file is checked as TOML before the line edit; lines that merely look harmless are not
  // enough.
  auto broken = sysinstall::edit_mcp_config(ctx, sysinstall::kApp3, add, {});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(dir.read(".codex/config.toml"), "this is = = not toml\n[[[");
}

TEST_F(InstallTest, UninstallKeepsProjectsAndNeverFollowsLinks) {
  // Makes the first app count as present, so that the install leaves an entry for uninstall to
  // remove.
  fs::create_directories(fs::path(app1_config()).parent_path());
  ASSERT_TRUE(sysinstall::required_steps_ok(sysinstall::install_system(ctx, fake)));
  dir.write("support/cache/proxies/a.mov", "p");
  dir.write("support/logs/helper.log", "l");
  dir.write("config/voice samples/v.wav", "v");
  // The projects folder lies inside the logs folder: that protects the logs folder.
  dir.write("config/config.json", R"({"user_root":")" + dir.str() + R"(/support/logs/Projects"})");
  // The projects folder is support/logs/Projects, so removing support/logs would take the projects
  // with it. A folder above a protected one is therefore kept too.
  auto steps = sysinstall::uninstall_system(ctx, fake);
  // Six steps without the settings option. The caches and logs step says "removed" even though the
  // protected logs folder stayed, so the disk is checked separately.
  EXPECT_EQ(details(steps),
            (std::vector<std::string>{"Premiere panel: removed " + ctx.cep_extensions + "/com.corvane.premiere",
                                      "AI apps: ai-app-1", "Engine record: kept: projects, settings",
                                      "Corvane Helper: no Helper variable", "Caches and logs: removed",
                                      "Corvane connection folder: done"}));
  EXPECT_FALSE(fs::exists(dir / "support/cache"));
  EXPECT_TRUE(fs::exists(dir / "support/logs/helper.log"));
  EXPECT_FALSE(fs::exists(dir / "config/voice samples"));
  EXPECT_FALSE(fs::exists(dir / "Library/Application Support/Corvane/premiere-mcp-bridge"));
  // Only our entry goes; the app's file itself stays, with its "mcpServers" object.
  EXPECT_FALSE((*core::parse_json(support::read_file(app1_config())))["mcpServers"].contains("corvane-bridge"));
  EXPECT_TRUE(fs::exists(dir / "config/uninstall_report.json"));

  // Again: the quiet details. A logs folder that is a link is kept, and so is what it points to.
  fs::remove_all(dir / "support/logs");
  dir.write("elsewhere/keep.txt", "k");
  // The real logs folder had to be removed first, because a link cannot be created over an
  // existing name.
  fs::create_symlink(dir / "elsewhere", dir / "support/logs");
  auto again = sysinstall::uninstall_system(ctx, fake);
  EXPECT_EQ(again[0]["detail"], "not installed");
  // The entry went in the first run, so this one has nothing to edit and says so instead of naming
  // the app.
  EXPECT_EQ(again[1]["detail"], "nothing to remove");
  // A link that is kept counts as a failed step, unlike the protected folder of the first run.
  EXPECT_EQ(again[4]["ok"], false);
  EXPECT_EQ(again[4]["detail"], dir.str() + "/support/logs: a redirected folder is kept");
  EXPECT_EQ(dir.read("elsewhere/keep.txt"), "k");
}

TEST_F(InstallTest, TheBridgeFolderIsRemovedOnlyWhenEveryRecordNamesIt) {
  // Taken while the fake has no PREMIERE_TEMP_DIR, so this is the default folder. The cases below
  // compare the record and the variable with it.
  const std::string bridge = sysinstall::bridge_dir(ctx);
  // An empty object names no projects folder, so that protection plays no part in these cases.
  dir.write("config/config.json", "{}");
  struct Case {
    const char* name;
    // An empty optional means the record or the variable is absent, which differs from one naming
    // another folder.
    std::optional<std::string> dir_record, env;
    bool removed;
  };
  const Case cases[] = {
      {"recorded and named by the variable", bridge, bridge, true},
      {"the variable names another folder", bridge, dir.str() + "/other", false},
      {"no record", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made again for each case, since an earlier one may have removed it.
    fs::create_directories(bridge);
    core::Json connector = core::Json::object();
    if (c.dir_record) connector["dir"] = *c.dir_record;
    dir.write("config/connector.json", core::compact(connector));
    // The fake lives through the whole loop; without this the variable of one case would still be
    // set in the next.
    fake.env.clear();
    if (c.env) fake.env["PREMIERE_TEMP_DIR"] = *c.env;
    auto steps = sysinstall::uninstall_system(ctx, fake);
    // The text is "done" whether the folder went or stayed, so only the check on disk tells the
    // cases apart.
    EXPECT_EQ(steps[5]["detail"], "done");
    EXPECT_EQ(!fs::exists(bridge), c.removed);
  }
}

// A configuration file that is a link stays a link, and what it points to
// stays as it was: the edit is refused, in both formats.
TEST_F(InstallTest, ConfigFilesThatAreLinksAreKept) {
  auto add = std::pair<std::string, core::Json>("corvane-bridge", bridge_entry("/n"));
  // Both texts hold only an entry of someone else's, one for each of the two file formats.
  const std::string json = R"({"mcpServers":{"other":{"command":"x"}}})", toml = "[mcp_servers.other]\ncommand = \"o\"\n";
  struct Case {
    std::string_view key;
    std::string config, text;
  };
  for (const Case& c : {Case{sysinstall::kApp2, app2_config(), json}, Case{sysinstall::kApp3, app3_config(), toml}}) {
    SCOPED_TRACE(c.key);
    dir.write("dotfiles/" + std::string(c.key), c.text);
    // The link can only be created when its folder exists, and the fixture does not make the third
    // app's.
    fs::create_directories(fs::path(c.config).parent_path());
    fs::create_symlink(dir / "dotfiles" / std::string(c.key), c.config);
    auto r = sysinstall::edit_mcp_config(ctx, c.key, add, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.config + " is a link: kept as it is");
    // Replacing a file by renaming a new one over it would turn the link into a plain file, which
    // this check would notice.
    EXPECT_TRUE(fs::is_symlink(c.config));
    EXPECT_EQ(dir.read("dotfiles/" + std::string(c.key)), c.text);
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.config + ".bak-corvane")));
    // Uninstall finds nothing of ours in it and changes nothing.
    EXPECT_EQ(sysinstall::edit_mcp_config(ctx, c.key, std::nullopt, {"corvane-bridge"}).value(), false);
    // The removal reported "no change" rather than an error, so a linked file does not make
    // uninstall fail.
    EXPECT_TRUE(fs::is_symlink(c.config));
  }
}

// A Bridge folder named inside our area that is a link to a folder of the
// user's: install does not lock what it points to, uninstall does not remove it.
TEST_F(InstallTest, ABridgeFolderThatIsALinkIsLeftAlone) {
  dir.write("theirs/keep.txt", "k");
  // Opened to 0777 so that a lock to 0700 applied through the link would be plain to see.
  fs::permissions(dir / "theirs", fs::perms::all);
  const std::string bridge = sysinstall::bridge_dir(ctx);
  fs::create_directories(fs::path(bridge).parent_path());
  fs::create_symlink(dir / "theirs", bridge);
  auto steps = sysinstall::install_system(ctx, fake);
  // The path lies inside our area, yet the folder is treated as the user's because the name is a
  // link.
  EXPECT_EQ(steps[1]["detail"], bridge + " (not a Corvane folder: its permissions were left as they are)");
  EXPECT_EQ(fs::status(dir / "theirs").permissions() & fs::perms::all, fs::perms::all);
  dir.write("config/config.json", "{}");
  // The record and the variable both name the folder, which for a real folder is enough to have it
  // removed. Only its being a link keeps it here.
  dir.write("config/connector.json", core::compact(core::Json{{"dir", bridge}}));
  fake.env["PREMIERE_TEMP_DIR"] = bridge;
  auto un = sysinstall::uninstall_system(ctx, fake);
  EXPECT_EQ(un[5]["detail"], bridge + ": a redirected folder is kept");
  EXPECT_EQ(dir.read("theirs/keep.txt"), "k");
  EXPECT_TRUE(fs::is_symlink(bridge));
}

// Removing a folder with everything in it removes a link itself, never
// what it points to, and follows no link inside the tree.
TEST_F(InstallTest, RemovalsNeverFollowLinks) {
  dir.write("theirs/keep.txt", "k");
  dir.write("theirs2/keep.txt", "k2");
  const std::string panel = ctx.cep_extensions + "/com.corvane.premiere";
  fs::create_directories(ctx.cep_extensions);
  // A link stands where the panel is to be installed. Copying into it would write into the user's
  // folder.
  fs::create_symlink(dir / "theirs", panel);
  ASSERT_EQ(sysinstall::install_system(ctx, fake)[0]["ok"], true);
  EXPECT_EQ(dir.read("theirs/keep.txt"), "k");
  // Looks at the name itself: the link must have given way to a real folder, not merely lead to
  // one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(panel)));
  // A second link, now inside the installed tree, tests the removal of contents as well as that of
  // the top name.
  fs::create_symlink(dir / "theirs2", panel + "/inner");
  auto steps = sysinstall::uninstall_system(ctx, fake);
  EXPECT_EQ(steps[0]["ok"], true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(panel)));
  EXPECT_EQ(dir.read("theirs2/keep.txt"), "k2");
}

// `defaults` runs with every stream connected to nothing; one that fails
// is left out of the labels.
TEST(MacPlatform, DefaultsRunsWithEveryStreamConnectedToNothing) {
  support::ScopedTempDir dir;
  // The script compares device and inode of streams 0, 1 and 2 with those of /dev/null and appends
  // one line per call beside itself. It logs before it exits, so the call for CSXS.11, which ends
  // with 1, leaves a line too.
  dir.write("tools/defaults",
            "#!/usr/bin/python3\n"
            "import os, sys\n"
            "null = os.stat('/dev/null')\n"
            "def kind(fd):\n"
            "    st = os.fstat(fd)\n"
            "    return 'null' if (st.st_dev, st.st_ino) == (null.st_dev, null.st_ino) else 'other'\n"
            "with open(os.path.join(os.path.dirname(sys.argv[0]), 'defaults.log'), 'a') as log:\n"
            "    log.write(sys.argv[2] + ' ' + ' '.join(kind(fd) for fd in (0, 1, 2)) + '\\n')\n"
            "sys.exit(1 if sys.argv[2] == 'com.adobe.CSXS.11' else 0)\n");
  fs::permissions(dir / "tools/defaults", fs::perms::owner_all);
  // Makes the platform take `defaults` from the temporary folder, so the user's real preferences
  // are not touched.
  ScopedEnv tools("CORVANE_TEST_TOOLS_DIR", (dir / "tools").string());
  sysinstall::MacPlatform mac(platform::system_spawner());
  auto labels = mac.enable_cep_debug_mode();
  ASSERT_TRUE(labels.ok());
  // CSXS.11 is absent because its call failed, but the result as a whole is still a success.
  EXPECT_EQ(*labels, (std::vector<std::string>{"CSXS.9", "CSXS.10", "CSXS.12", "CSXS.13", "CSXS.14"}));
  std::string want;
  // Six lines against five labels: the failure at 11 must not stop the calls for 12 to 14.
  for (int n = 9; n <= 14; ++n) want += "com.adobe.CSXS." + std::to_string(n) + " null null null\n";
  EXPECT_EQ(dir.read("tools/defaults.log"), want);
}

TEST(SafeRemove, ProtectionIsByComponents) {
  // A path is protected when it equals a protected one, lies below it or lies above it; removing
  // "/a" would take "/a/b" with it.
  EXPECT_TRUE(sysinstall::is_protected_path("/a/b", {"/a/b"}));
  EXPECT_TRUE(sysinstall::is_protected_path("/a/b/c", {"/a/b"}));
  EXPECT_TRUE(sysinstall::is_protected_path("/a", {"/a/b"}));
  // "/a/bc" starts with the letters of "/a/b", but its last component differs, so a plain prefix
  // comparison would be wrong here.
  EXPECT_FALSE(sysinstall::is_protected_path("/a/bc", {"/a/b"}));
  EXPECT_FALSE(sysinstall::is_protected_path("/x", {"/a/b"}));
}

// Install then uninstall through the program, as a new user would: nothing
// of ours stays, nothing of anyone else's changes.
TEST(InstallVerbs, InstallThenUninstallLeavesNothingOfOursBehind) {
  support::ScopedTempDir dir;
  dir.write("app/panel/CSXS/manifest.xml", "<manifest/>");
  dir.write("app/node/bin/node", "#!node");
  dir.write("app/bridge/node_modules/premiere-pro-mcp/dist/index.js", "bridge");
  // The existing folder makes the first app count as present, and the file in it shows that
  // uninstall leaves the app's other files alone.
  dir.write("home/Library/Application Support/Claude/other.txt", "theirs");
  dir.write("home/Documents/mine.txt", "mine");
  // A fake `defaults` that records its arguments.
  dir.write("tools/defaults", "#!/bin/sh\necho \"$@\" >> \"${0%/*}/defaults.log\"\n");
  // The script finds its own folder by cutting the last component from $0, so its log lands beside
  // it in tools/.
  fs::permissions(dir / "tools/defaults", fs::perms::owner_all);
  support::ProgramOptions opts;
  // Config and support share one folder here. PATH leads nowhere, so no AI app can be found by its
  // program, and the unset variables keep the developer's own settings out of the run.
  opts.env = {{"HOME", (dir / "home").string()},
              {"CORVANE_CONFIG_DIR", (dir / "home/Library/Application Support/Corvane").string()},
              {"CORVANE_DATA_DIR", (dir / "home/Library/Application Support/Corvane").string()},
              {"CORVANE_TEST_TOOLS_DIR", (dir / "tools").string()},
              {"CODEX_HOME", std::nullopt},
              {"PREMIERE_TEMP_DIR", std::nullopt},
              {"PATH", "/nonexistent"}};
  auto install = support::run_helper({"install-system", "--app", (dir / "app").string()}, opts);
  EXPECT_EQ(install.exit_code, 0) << install.out << install.err;
  // One line for each install step.
  EXPECT_EQ(std::count(install.out.begin(), install.out.end(), '\n'), 4);
  // The order is that of the calls, from 9 to 14, with the exact arguments passed to `defaults`.
  EXPECT_EQ(dir.read("tools/defaults.log"),
            "write com.adobe.CSXS.9 PlayerDebugMode 1\nwrite com.adobe.CSXS.10 PlayerDebugMode 1\n"
            "write com.adobe.CSXS.11 PlayerDebugMode 1\nwrite com.adobe.CSXS.12 PlayerDebugMode 1\n"
            "write com.adobe.CSXS.13 PlayerDebugMode 1\nwrite com.adobe.CSXS.14 PlayerDebugMode 1\n");
  EXPECT_NE(install.out.find("(unsigned: CEP debug mode on for CSXS.9, CSXS.10, CSXS.11, CSXS.12, CSXS.13, CSXS.14)"),
            std::string::npos);
  // Install does not make this file, so it is written here to give the --settings option something
  // to remove.
  dir.write("home/Library/Application Support/Corvane/config.json", "{}");

  auto uninstall = support::run_helper({"uninstall-system", "--settings", "--app", (dir / "app").string()}, opts);
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.out;
  // One line more than the six steps of an uninstall without --settings.
  EXPECT_EQ(std::count(uninstall.out.begin(), uninstall.out.end(), '\n'), 7);
  EXPECT_FALSE(fs::exists(dir / "home/Library/Application Support/Adobe/CEP/extensions/com.corvane.premiere"));
  EXPECT_FALSE(fs::exists(dir / "home/Library/Application Support/Corvane/premiere-mcp-bridge"));
  EXPECT_FALSE(fs::exists(dir / "home/Library/Application Support/Corvane/connector.json"));
  EXPECT_FALSE(fs::exists(dir / "home/Library/Application Support/Corvane/config.json"));
  auto app1 = core::parse_json(dir.read("home/Library/Application Support/Claude/claude_desktop_config.json"));
  ASSERT_TRUE(app1.ok());
  // The file that install created stays behind with an empty "mcpServers" object; only the entry
  // is taken back.
  EXPECT_TRUE((*app1)["mcpServers"].empty());
  EXPECT_EQ(dir.read("home/Library/Application Support/Claude/other.txt"), "theirs");
  EXPECT_EQ(dir.read("home/Documents/mine.txt"), "mine");
  // Uninstall removes the installed copy of the panel and must leave the app folder it was copied
  // from alone.
  EXPECT_EQ(dir.read("app/panel/CSXS/manifest.xml"), "<manifest/>");
}

}  // namespace
