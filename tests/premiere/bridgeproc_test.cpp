// The bridge process: MCP over a child's pipes, against the stand-in bridge
// (a real MCP server under node) and a scripted raw peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "core/json.h"
#include "premiere/bridge.h"
#include "support/bridgekit.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;

// A test writes script.json, starts one of two peers that act on it, and talks to that peer
// through pipes. The bridge processes are locals of the tests, so they go before the spawner and
// the folder.
class BridgeProc : public ::testing::Test {
 protected:
  // Writing to a bridge that has ended must come back as an error; by default SIGPIPE would end
  // the whole test program.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  std::string state() const { return dir_.str(); }
  std::string script_path() const { return (dir_ / "script.json").string(); }
  void script(const core::Json& s) const { dir_.write("script.json", core::compact(s)); }
  core::Result<bridge::BridgeProcess> start_standin(std::uint64_t limit_s = 30) {
    return bridge::start_bridge(spawner_, support::standin_bridge_launch(state(), script_path(), limit_s));
  }
  // The raw peer sends the script's lines as they stand, so it can also say what a proper server
  // would not.
  core::Result<bridge::BridgeProcess> start_raw(std::uint64_t limit_s = 30) {
    return bridge::start_bridge(spawner_, support::raw_bridge_launch(script_path(), limit_s));
  }
  // Calls a tool and reads its result, as the lane does.
  static core::Result<core::Json> answer(bridge::BridgeProcess& p, std::string_view tool,
                                         const core::Json& args = core::Json::object()) {
    auto raw = bridge::call_tool(p, tool, args);
    // An error of the call itself passes through unchanged; only a result that arrived is read as
    // a tool result.
    if (!raw) return std::move(raw).error();
    return bridge::read_tool_result(*raw);
  }

  support::ScopedTempDir dir_;
  support::TiedSpawner spawner_;
};

TEST(BridgeResult, ToolResultsBecomeAnswersOrRefusals) {
  struct Case {
    const char* name;
    const char* result;
    // Exactly one of answer and refusal is set in each case, and the null one picks the branch
    // below.
    const char* answer;  // compact JSON, or nullptr for a refusal
    const char* refusal;
  };
  // Traced: "[1" and "]" join to "[1]", which parses as a list and is wrapped as {"value":[1]}. An
  // object is given as it is, and text that is not JSON becomes {"text":...}. Structured data wins
  // over the text "x" beside it. Only a boolean true in isError refuses, so "yes" does not.
  const Case cases[] = {
      {"one text item", R"({"content":[{"type":"text","text":"done"}]})", R"({"text":"done"})", nullptr},
      {"texts joined, others skipped", R"({"content":[{"text":"[1"},{"image":1},7,{"text":"]"}]})",
       R"({"value":[1]})", nullptr},
      {"JSON object text", R"({"content":[{"text":"{\"a\":1}"}]})", R"({"a":1})", nullptr},
      {"no content", R"({})", R"({"text":""})", nullptr},
      {"not an object", R"(5)", R"({"text":""})", nullptr},
      {"structured list data", R"({"structuredContent":{"data":[1,2]}})", R"({"value":[1,2]})", nullptr},
      {"structured object data", R"({"structuredContent":{"data":{"a":1}},"content":[{"text":"x"}]})",
       R"({"a":1})", nullptr},
      {"isError without anything", R"({"isError":true})", nullptr, "null"},
      {"isError with text", R"({"isError":true,"content":[{"text":"no sequence"}]})", nullptr, "no sequence"},
      {"isError not a boolean", R"({"isError":"yes","content":[{"text":"ok"}]})", R"({"text":"ok"})", nullptr},
      {"ok false", R"({"structuredContent":{"ok":false,"reason":"x"},"content":[]})", nullptr,
       R"({"ok": false, "reason": "x"})"},
  };
  for (const auto& c : cases) {
    // Dereferenced without a check, so every result in the table must be valid JSON.
    auto got = bridge::read_tool_result(*core::parse_json(c.result));
    if (c.answer) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text;
      EXPECT_EQ(core::compact(*got), c.answer) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().reason, bridge::kPremiereSaidNo) << c.name;
      EXPECT_EQ(got.error().text, c.refusal) << c.name;
    }
  }
  // Refusal texts are cut to 500 characters.
  core::Json long_error = {{"isError", true}, {"content", {{{"text", std::string(600, 'e')}}}}};
  EXPECT_EQ(bridge::read_tool_result(long_error).error().text, std::string(500, 'e'));
}

TEST(BridgeResult, TransientTexts) {
  // The marks are found inside longer texts and in either letter case, as "etimedout" and "STALE"
  // show.
  for (const char* yes : {"connect ETIMEDOUT", "etimedout", "device EBUSY now", "heartbeat is STALE",
                          "Could not verify the Windows ACL of x"})
    EXPECT_TRUE(bridge::is_transient_error(yes)) << yes;
  // "busy" alone is not EBUSY, and "timed out" is not ETIMEDOUT.
  for (const char* no : {"busy", "timed out", ""}) EXPECT_FALSE(bridge::is_transient_error(no)) << no;
}

TEST(BridgeResult, ChildEnvironment) {
  bridge::BridgeLaunch launch;
  launch.env = {{"DO_NOT_TRACK", "0"}, {"PREMIERE_TEMP_DIR", "/t"}};
  // Variables whose names begin with "posthog", in any letter case, are dropped. XPOSTHOG only
  // contains the word and stays.
  auto env = bridge::child_environment({"PATH=/bin", "POSTHOG_KEY=k", "posthogHost=h", "XPOSTHOG=1"}, launch);
  // The order counts as well: inherited variables, then the added one, then the launch's own.
  // DO_NOT_TRACK appears once, with the launch's value 0.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "XPOSTHOG=1", "TOLVERA_NO_TELEMETRY=1",
                                           "DO_NOT_TRACK=0", "PREMIERE_TEMP_DIR=/t"}));
}

TEST_F(BridgeProc, StandInAnswersAfterTheHandshake) {
  script({{"get_project_info", {{"mode", "structured"}, {"value", {{"data", {{"name", "Demo"}}}}}}},
          {"save_project", {{"mode", "error"}, {"text", "no project is open"}}},
          {"list_sequences", {{"mode", "text"}, {"text", "[\"s1\"]"}}}});
  auto p = start_standin();
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_EQ(p->next_id, 2u);  // the handshake took id 1

  auto echo = answer(*p, "open_project", {{"path", "/Users/ed/é.prproj"}});
  ASSERT_TRUE(echo.ok()) << echo.error().text;
  // The accented letter shows that UTF-8 goes through both pipes unchanged.
  EXPECT_EQ((*echo)["args"]["path"], "/Users/ed/é.prproj");
  EXPECT_EQ(core::compact(*answer(*p, "get_project_info")), R"({"name":"Demo"})");
  EXPECT_EQ(core::compact(*answer(*p, "list_sequences")), R"({"value":["s1"]})");
  auto no = answer(*p, "save_project");
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().reason, bridge::kPremiereSaidNo);
  EXPECT_EQ(no.error().text, "no project is open");
  // A refusal is an answer like any other and leaves the bridge running.
  EXPECT_FALSE(bridge::has_exited(*p));
  // Four tool calls, the refused one included; the handshake is not counted.
  EXPECT_EQ(support::bridge_calls(state()).size(), 4u);
}

TEST_F(BridgeProc, LogLinesKeepALongCallAlive) {
  // Five notifications 800 ms apart under a limit of two seconds.
  // The limit is shortened after the handshake: node can take longer than
  // that to start on a busy machine.
  script({{"get_timeline_summary", {{"mode", "log"}, {"count", 5}, {"every_ms", 800}}}});
  auto p = start_standin();
  ASSERT_TRUE(p.ok()) << p.error().text;
  p->limit = 2s;
  // The five gaps add up to 4 s, twice the limit, but none is longer than 0.8 s. The call succeeds
  // only if each line starts the wait afresh.
  auto got = answer(*p, "get_timeline_summary", {{"sequence_id", "s"}});
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ((*got)["tool"], "get_timeline_summary");
}

TEST_F(BridgeProc, SilenceHangsAndExitsAreUnreachable) {
  script({{"export_sequence", {{"mode", "hang"}}}, {"save_project", {{"mode", "exit"}, {"code", 3}}}});
  {
    auto p = start_standin();  // the handshake under the long limit: node may start slowly
    ASSERT_TRUE(p.ok()) << p.error().text;
    p->limit = 2s;
    auto hung = bridge::call_tool(*p, "export_sequence", core::Json::object());
    ASSERT_FALSE(hung.ok());
    EXPECT_EQ(hung.error().reason, bridge::kUnreachable);
    EXPECT_EQ(hung.error().text, "Premiere did not answer in time");
    // Running out of time does not end the bridge. kill_bridge does, and it also fills in
    // exit_status.
    bridge::kill_bridge(*p);
    EXPECT_TRUE(p->exit_status.has_value());
  }
  // With 600 s to wait, an early failure can come only from the closed pipe and not from the
  // limit.
  auto p = start_standin(600);
  ASSERT_TRUE(p.ok()) << p.error().text;
  const auto before = std::chrono::steady_clock::now();
  auto gone = bridge::call_tool(*p, "save_project", core::Json::object());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text, "the bridge stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4min);  // not the limit of 10 minutes
  // Its pipe closes a moment before its exit can be seen: wait for the exit
  // without reaping, so that has_exited still has to find it.
  siginfo_t info{};
  while (::waitid(P_PID, id_t(p->pid), &info, WEXITED | WNOWAIT) != 0) ASSERT_EQ(errno, EINTR);
  EXPECT_TRUE(bridge::has_exited(*p));
}

TEST_F(BridgeProc, StartFailures) {
  auto none = bridge::start_bridge(spawner_, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().reason, bridge::kUnreachable);
  EXPECT_EQ(none.error().text, "Corvane Bridge is not set up on this PC");

  bridge::BridgeLaunch missing;
  // Nothing was written to this test's new folder, so the program cannot exist.
  missing.program = (dir_ / "no-node").string();
  auto not_started = bridge::start_bridge(platform::system_spawner(), missing);
  ASSERT_FALSE(not_started.ok());
  // rfind with position 0 tests for a prefix; what follows it is left open.
  EXPECT_EQ(not_started.error().text.rfind("Corvane Bridge could not start: ", 0), 0u);

  // A peer that ends before answering the handshake.
  script({{"replies", core::Json::array()}, {"then", "close"}});
  auto closed = start_raw();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text, "the bridge stopped");
}

TEST_F(BridgeProc, AnswersAreMatchedByTheirIntegerId) {
  // Each entry of replies holds the lines sent for one request, and {id} becomes that request's
  // id. The first entry answers the handshake.
  script({{"replies",
           {{R"({"id":1,"result":{}})"},
            // Request 2: a text id, a wrong id, junk, then the answer.
            {R"({"id":"2","result":{"content":[{"text":"wrong"}]}})", R"({"id":7,"result":1})", "not json",
             R"({"id":{id},"result":{"content":[{"text":"right"}]}})"},
            {R"({"id":{id},"error":{"code":-1}})"},
            {R"({"id":{id},"error":{"message":"Premiere is busy"}})"},
            {R"({"id":{id}})"},
            {R"({"id":{id},"result":"seven"})"}}},
          {"then", "hang"}});
  auto p = start_raw();
  ASSERT_TRUE(p.ok()) << p.error().text;
  // The text id "2" must not pass for the number 2, and neither the wrong id nor the junk line may
  // end the wait.
  EXPECT_EQ(core::compact(*answer(*p, "ping")), R"({"text":"right"})");
  auto no_message = bridge::call_tool(*p, "ping", core::Json::object());
  EXPECT_EQ(no_message.error().text, "bridge error");
  auto busy = bridge::call_tool(*p, "ping", core::Json::object());
  EXPECT_EQ(busy.error().reason, bridge::kPremiereSaidNo);
  EXPECT_EQ(busy.error().text, "Premiere is busy");
  // An answer with neither a result nor an error counts as a null result.
  EXPECT_TRUE(bridge::call_tool(*p, "ping", core::Json::object())->is_null());
  // A line that came in between two calls answers nothing, even with the
  // next request's id.
  p->answers->send(R"({"id":6,"result":"stale"})");
  // The handshake took id 1 and the four pings 2 to 5, so this call is number 6. The queue has to
  // be emptied before the request goes out, or "stale" would be returned.
  EXPECT_EQ(*bridge::call_tool(*p, "ping", core::Json::object()), "seven");
}

TEST_F(BridgeProc, StopEndsAWaitAfterItsGrace) {
  script({{"replies", {{R"({"id":1,"result":{}})"}}}, {"then", "hang"}});
  auto p = start_raw(600);
  ASSERT_TRUE(p.ok()) << p.error().text;
  p->stop_grace = 200ms;
  // The callback asks for a stop from the first moment, so the wait ends after the 200 ms of grace
  // and not after 600 s. The error is the same as for a time limit.
  auto stopped = bridge::call_tool(*p, "ping", core::Json::object(), [] { return true; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text, "Premiere did not answer in time");
  bridge::kill_bridge(*p);
  EXPECT_TRUE(p->exit_status.has_value());
}

TEST_F(BridgeProc, AnOverlongLineEndsTheReader) {
  // 64 << 20 is 64 MiB, or 67,108,864 bytes, and the line is ten bytes longer.
  script({{"replies", {{R"({"id":1,"result":{}})"}}}, {"big_line_bytes", (64 << 20) + 10}, {"then", "hang"}});
  auto p = start_raw();
  ASSERT_TRUE(p.ok()) << p.error().text;
  auto got = bridge::call_tool(*p, "ping", core::Json::object());
  ASSERT_FALSE(got.ok());
  // The peer itself still runs; once the reader has ended, the caller sees the same error as for a
  // bridge that has exited.
  EXPECT_EQ(got.error().text, "the bridge stopped");
}

}  // namespace
