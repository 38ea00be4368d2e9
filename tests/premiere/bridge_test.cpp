/*
 * Checks how the launch of the bridge program is worked out, either from a settings JSON text or
 * from the files under a root folder plus an environment lookup. Both ways give an optional
 * BridgeLaunch, compared whole in most cases, and an empty one means that no launch can be built.
 * The default-launch tests build the folder tree step by step, so each expectation depends on the
 * files written before it.
 */
#include "premiere/bridge.h"

#include <gtest/gtest.h>

#include <map>

#include "support/tempdir.h"

namespace {

using bridge::BridgeLaunch;

TEST(LaunchFromSettings, TakesWhatIsUsableAndFallsBackForTheRest) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<BridgeLaunch> want;
  };
  // A missing or non-text essential (program, args) voids the whole launch, while a bad optional
  // part only falls back. So limit_s -5 and 2.5 both become 1800, but 0 is a valid value and stays
  // 0.
  const Case cases[] = {
      {"full", R"({"program":"/n","args":["a","b"],"env":{"Z":"1","A":"2"},"limit_s":60})",
       BridgeLaunch{"/n", {"a", "b"}, {{"A", "2"}, {"Z", "1"}}, 60}},
      {"non-text args and env dropped", R"({"program":"/n","args":["a",5,null],"env":{"B":3,"C":"c"}})",
       BridgeLaunch{"/n", {"a"}, {{"C", "c"}}, 1800}},
      {"limit 0 taken", R"({"program":"/n","args":[],"limit_s":0})", BridgeLaunch{"/n", {}, {}, 0}},
      {"negative limit", R"({"program":"/n","args":[],"limit_s":-5})", BridgeLaunch{"/n", {}, {}, 1800}},
      {"fractional limit", R"({"program":"/n","args":[],"limit_s":2.5})", BridgeLaunch{"/n", {}, {}, 1800}},
      {"env not an object", R"({"program":"/n","args":[],"env":["A=1"]})", BridgeLaunch{"/n", {}, {}, 1800}},
      {"no args", R"({"program":"/n"})", std::nullopt},
      {"program not text", R"({"program":1,"args":[]})", std::nullopt},
      {"not an object", R"("node")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bridge::launch_from_settings(core::Json::parse(c.json)), c.want);
  }
}

class DefaultLaunch : public ::testing::Test {
 protected:
  std::optional<BridgeLaunch> launch() {
    // The lookup reads env_ during the call, so a test can replace the map between launches.
    return bridge::default_launch(root_.path(), [this](std::string_view n) -> std::optional<std::string> {
      auto it = env_.find(std::string(n));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  std::string script() { return (root_ / "bridge/node_modules/premiere-pro-mcp/dist/index.js").string(); }
  support::ScopedTempDir root_;
  std::map<std::string, std::string> env_{{"HOME", "/Users/ed"}};
};

TEST_F(DefaultLaunch, FindsNodeInOrderAndTheScript) {
  root_.write("bridge/node_modules/premiere-pro-mcp/dist/index.js", "");
  EXPECT_FALSE(launch()) << "no node program";
  root_.write("node/node", "");
  root_.mkdir("node/bin/node");  // a folder is no program
  auto l = launch();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->program, (root_ / "node/node").string());
  // node/node is still there, so the changed result shows that node.exe is preferred to it.
  root_.write("node/node.exe", "");
  l = launch();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (BridgeLaunch{(root_ / "node/node.exe").string(), {script()},
                              {{"PREMIERE_TEMP_DIR", "/Users/ed/Library/Application Support/Corvane/premiere-mcp-bridge"}},
                              1800}));
}

TEST_F(DefaultLaunch, TempFolderAndMissingPieces) {
  root_.write("node/bin/node", "");
  EXPECT_FALSE(launch()) << "no script";
  root_.write("bridge/node_modules/premiere-pro-mcp/dist/index.js", "");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  // A usable PREMIERE_TEMP_DIR is kept with its spaces. A blank one, where U+3000 counts as blank
  // too, or one that is not UTF-8 gives way to the folder under HOME; without a usable HOME there
  // is no launch.
  const Case cases[] = {
      {"own value, untrimmed", {{"PREMIERE_TEMP_DIR", " /t "}, {"HOME", "/h"}}, " /t "},
      {"blank own value", {{"PREMIERE_TEMP_DIR", " \t\u3000"}, {"HOME", "/h"}},
       "/h/Library/Application Support/Corvane/premiere-mcp-bridge"},
      {"own value not UTF-8", {{"PREMIERE_TEMP_DIR", "/t\xff"}, {"HOME", "/h"}},
       "/h/Library/Application Support/Corvane/premiere-mcp-bridge"},
      {"no HOME either", {}, std::nullopt},
      {"HOME not UTF-8", {{"HOME", "/h\xc3"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    auto l = launch();
    ASSERT_EQ(l.has_value(), c.want.has_value());
    if (l) {
      EXPECT_EQ(l->env, (decltype(l->env){{"PREMIERE_TEMP_DIR", *c.want}}));
    }
  }
}

}  // namespace
