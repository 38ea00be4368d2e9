// The built-in bridge command list.
#include "jobs/bridgelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/json.h"

namespace {

// Pins the built-in command list in its two forms, the stored JSON text and the map of command
// names to argument names. The exact counts make any change to the list show up here, so they have
// to be updated together with it. The version entry belongs to the text only and must not appear
// as a command.
TEST(BridgeList, HoldsTheBridgeCommandsAndTheirArguments) {
  const auto& map = jobs::builtin_bridge_commands();
  EXPECT_EQ(map.size(), 57u);
  EXPECT_EQ(map.count("_bridge_version"), 0u);
  for (const char* bare : {"ping", "get_project_info", "save_project", "list_sequences",
                           "list_available_effects", "list_available_transitions"}) {
    ASSERT_EQ(map.count(bare), 1u) << bare;
    EXPECT_TRUE(map.at(bare).empty()) << bare;
  }
  EXPECT_EQ(map.at("create_caption_track").size(), 10u);
  EXPECT_EQ(map.at("export_sequence"),
            (std::set<std::string>{"output_path", "overwrite", "preset_path", "range",
                                   "timeout_minutes", "work_area_only"}));
}

TEST(BridgeList, StoredTextKeepsItsForm) {
  auto text = jobs::builtin_bridge_list_text();
  EXPECT_EQ(text.size(), 3964u);
  auto parsed = core::parse_json(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["_bridge_version"], "1.19.1");
  // Names in byte order and each list sorted, as the bridge lists them.
  std::string last;
  for (const auto& [name, args] : (*parsed)["commands"].items()) {
    // A strict comparison, so a repeated name would fail as well as a misplaced one.
    EXPECT_LT(last, name);
    last = name;
    EXPECT_TRUE(std::is_sorted(args.begin(), args.end())) << name;
  }
}

TEST(BridgeList, ThreadsShareOneMap) {
  std::vector<const jobs::BridgeCommands*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and seen never grows, so the references stay valid and
  // need no lock.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &jobs::builtin_bridge_commands(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &jobs::builtin_bridge_commands());
}

}  // namespace
