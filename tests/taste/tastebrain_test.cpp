// The brain's Taste client and the job scan against the stand-in server.
#include <gtest/gtest.h>

#include "pipeline/quiet.h"
#include "support/prproj.h"
#include "support/standin.h"
#include "support/tempdir.h"
#include "taste/tasteauto.h"
#include "taste/tasteflow.h"
#include "taste/tastewalk.h"

using core::Json;

namespace {

void script(support::StandIn& s, std::string_view path, Json answers) {
  s.post("script", Json{{"path", path}, {"answers", answers}});
}

// Returns the logged requests for one path in the order they arrived, so [0] is the first and
// back() the latest. The array is a copy; requests sent afterwards are not in it.
Json requests_of(support::StandIn& s, std::string_view path) {
  Json out = Json::array();
  Json log = s.log();
  for (const auto& r : log["requests"])
    if (r["path"] == path) out.push_back(r);
  return out;
}

}  // namespace

// Failures of send_records carry the HTTP status and a message taken from the body's "error"
// field. The message stays empty when that field is missing, is not text, or the body is no JSON,
// so a page of HTML never reaches the user as an error text.
TEST(BrainTasteSink, AnswersAndErrors) {
  support::StandIn s;
  tastewalk::BrainTasteSink sink(s.url(), s.token());
  struct Case {
    const char* name;
    Json answer;
    std::uint16_t status;
    std::string message;
  };
  const Case cases[] = {
      {"403 with an error text", {{"status", 403}, {"body", {{"error", "not allowed"}}}}, 403, "not allowed"},
      {"404", {{"status", 404}, {"body", {{"detail", "x"}}}}, 404, ""},
      {"429", {{"status", 429}, {"body", {{"error", "slow down"}}}}, 429, "slow down"},
      {"500 with an HTML body", {{"status", 500}, {"body", "<html>oops</html>"}}, 500, ""},
      {"422 with an error that is no text", {{"status", 422}, {"body", {{"error", 5}}}}, 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(s, "/v1/taste/records", Json::array({c.answer}));
    auto err = sink.send_records("job 1", {"{\"a\":1}"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->status, c.status);
    EXPECT_EQ(err->message, c.message);
  }
  // A 200 alone is not success: the body must be readable too. Status 0 marks a failure that is
  // not an HTTP error status, and the message says that the answer was at fault.
  script(s, "/v1/taste/records", Json::array({{{"status", 200}, {"body", ""}}}));
  auto empty = sink.send_records(std::nullopt, {"{}"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 0);
  EXPECT_TRUE(empty->message.starts_with("the brain's answer: ")) << empty->message;

  EXPECT_FALSE(sink.send_records(std::nullopt, {"{\"a\":1}", "{\"b\":2}"}));
  Json sent = requests_of(s, "/v1/taste/records");
  Json last = sent.back();
  // Each record is handed over as JSON text and must arrive as an object inside the array, not as
  // a quoted string.
  EXPECT_EQ(last["body"], "{\"records\":[{\"a\":1},{\"b\":2}],\"schema_version\":1}");
  // Without a job the request names none, while the first request of this test carried "job 1".
  EXPECT_EQ(last["job"], nullptr);
  EXPECT_EQ(sent[0]["job"], "job 1");
  EXPECT_EQ(last["authorization"], "Bearer " + s.token());

  EXPECT_TRUE(sink.hold_job("j").ok());
  // Three answers for the three calls below. The state is printed as JSON, which is why busy
  // appears in quotes and a missing state as null; an HTTP error gives its status and text
  // instead.
  script(s, "/v1/taste/jobs/hold", Json::array({{{"body", {{"state", "busy"}}}}, {{"body", Json::object()}},
                                                {{"status", 500}, {"body", {{"error", "down"}}}}}));
  EXPECT_EQ(sink.hold_job("j").error().text, "the job j is \"busy\"");
  EXPECT_EQ(sink.hold_job("j").error().text, "the job j is null");
  EXPECT_EQ(sink.hold_job("j").error().text, "the job could not start (500): down");

  // Only a real true switches something on. The text "true" and the two switches left out of the
  // answer all come back as false, so an incomplete answer can never permit more than it says.
  script(s, "/v1/taste/switches", Json::array({{{"body", {{"scan_audio", true}, {"scan_text", "true"}}}}}));
  EXPECT_EQ(*sink.switches(), (Json{{"scan_audio", true}, {"scan_footage", false}, {"scan_graphics", false},
                                    {"scan_text", false}}));
  auto shots = sink.send_shots("j", "p", {Json{{"n", 1}}});
  ASSERT_TRUE(shots.ok());
  EXPECT_EQ(requests_of(s, "/v1/taste/shots")[0]["job"], "j");
}

// With the gate closed the sink fails before anything goes out, which the empty request logs
// confirm. The pause and stop flags are shared by the process, so they must be reset before the
// second half, where a real connection is tried.
TEST(BrainTasteSink, GateAndUnreachable) {
  support::StandIn s;
  tastewalk::BrainTasteSink sink(s.url(), s.token());
  quiet::set_paused();
  quiet::set_stopped();
  auto err = sink.send_records(std::nullopt, {"{}"});
  EXPECT_EQ(err->message, quiet::kPausedText);
  // switches() puts its own words before the gate's text, whereas send_records passes the text on
  // unchanged.
  EXPECT_EQ(sink.switches().error().text, "the brain could not be reached: " + std::string(quiet::kPausedText));
  sink.report_used("j");  // returns, sends nothing
  quiet::reset_for_test();
  EXPECT_TRUE(requests_of(s, "/v1/taste/records").empty());
  EXPECT_TRUE(requests_of(s, "/v1/taste/jobs/used").empty());

  // Nothing is expected to listen on port 1 of this machine, so connecting fails at once. With no
  // HTTP answer the status is 0, and the message must still say something.
  tastewalk::BrainTasteSink nowhere("http://127.0.0.1:1", "t");
  auto down = nowhere.send_records(std::nullopt, {"{}"});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 0);
  EXPECT_FALSE(down->message.empty());
  // report_used gives no result to check; the test is that an unreachable server does not make it
  // throw or hang.
  nowhere.report_used("j");
}

TEST(BrainTasteSink, TimeLimits) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A volume scan's sink: 30 s to connect, 60 s a request.
  http::AgentOptions sink = tasteauto::sink_agent_options();
  EXPECT_EQ(sink.connect_limit, milliseconds(seconds(30)));
  EXPECT_EQ(sink.overall_limit, seconds(60));
  // The shots request has 240 s in all, but connects no longer than the rest.
  struct Case {
    const char* name;
    http::AgentOptions agent;
    milliseconds connect;
  };
  // Sets only the overall limit, to see what shots_options falls back on when there is no connect
  // limit to copy.
  http::AgentOptions no_connect_limit;
  no_connect_limit.overall_limit = seconds(45);
  // The connect limit stays at 30 s where the agent has one; otherwise the agent's overall 45 s is
  // used. Without this, raising the overall limit to 240 s would also let a dead server hold up
  // the connection for that long.
  const Case cases[] = {
      {"the volume scan's agent", sink, seconds(30)},
      {"an agent without a connect limit", no_connect_limit, seconds(45)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::AgentOptions shots = tastewalk::BrainTasteSink::shots_options(c.agent);
    EXPECT_EQ(shots.overall_limit, seconds(240));
    EXPECT_EQ(shots.connect_limit, c.connect);
    EXPECT_EQ(shots.max_redirects, c.agent.max_redirects);
  }
}

// Follows a job scan through its three steps: ask for the switches, read the project, send the
// record. Each step prints one line of JSON, so stdout is captured and compared whole, including
// the order of the lines.
TEST(JobScan, SwitchesReadAndSend) {
  support::StandIn s;
  support::ScopedTempDir d;
  support::SequenceSpec seq;
  seq.name = "Final";
  seq.video = {{{support::ClipSpec{0, 2}}, {}}};
  // Compressed on purpose, so reading has to unpack the project first; the rough one below is
  // plain XML without any sequence.
  d.write("Acme/cut.prproj", support::gzip(support::project_xml({seq})));
  d.write("Acme/rough.prproj", "<Project/>");
  std::string cut = (d / "Acme/cut.prproj").string();
  testing::internal::CaptureStdout();
  auto sent = tasteflow::run_job_scan(s.url(), s.token(), "job one", cut, "Acme/Shoot");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  EXPECT_EQ(std::get<Json>(*sent), (Json{{"ok", true}, {"taken", 1}}));
  EXPECT_EQ(out, "{\"allowed\":[\"scan_audio\",\"scan_graphics\",\"scan_text\"],\"step\":\"switches\"}\n"
                 "{\"final_cut\":true,\"step\":\"read\"}\n{\"step\":\"send\"}\n");
  Json posted = requests_of(s, "/v1/taste/records")[0];
  EXPECT_EQ(posted["job"], "job one");
  EXPECT_EQ(requests_of(s, "/v1/taste/switches")[0]["job"], "job one");
  auto body = core::parse_json(posted["body"].get<std::string>());
  EXPECT_EQ((*body)["schema_version"], 1);
  // The project id is the last argument of run_job_scan, not something taken from the file's path.
  EXPECT_EQ((*body)["records"][0]["project_id"], "Acme/Shoot");

  testing::internal::CaptureStdout();
  auto none = tasteflow::run_job_scan(s.url(), s.token(), "job one", (d / "Acme/rough.prproj").string(), "A/B");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(none.ok());
  // A project without a final cut is a successful result of another type, not an error, so callers
  // have to check which one they hold.
  EXPECT_TRUE(std::holds_alternative<tasteflow::NoFinalCut>(*none));

  struct Case {
    const char* name;
    std::string job;
    Json records_answer;
    std::string text;
  };
  // The length limit for a job is inclusive: 201 bytes are refused, while 200 get as far as the
  // server and its 413. An empty error body still gives the full sentence, with nothing after the
  // colon.
  const Case cases[] = {
      {"job of 201 bytes", std::string(201, 'j'), nullptr, std::string(tasteflow::kNoJobText)},
      {"blank job", "   ", nullptr, std::string(tasteflow::kNoJobText)},
      {"job with a line feed", "job\n", nullptr, std::string(tasteflow::kNoJobText)},
      {"413 with an error", std::string(200, 'j'), {{"status", 413}, {"body", {{"error", "too big"}}}},
       "the brain refused the scan (413): too big"},
      {"413 with an empty body", "j", {{"status", 413}, {"body", ""}}, "the brain refused the scan (413): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases with a null answer end at the job check, so an answer scripted for them would be
    // left unused.
    if (!c.records_answer.is_null()) script(s, "/v1/taste/records", Json::array({c.records_answer}));
    testing::internal::CaptureStdout();
    auto r = tasteflow::run_job_scan(s.url(), s.token(), c.job, cut, "A/B");
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.text);
  }
  script(s, "/v1/taste/switches", Json::array({{{"status", 503}, {"body", {{"detail", "down"}}}}}));
  testing::internal::CaptureStdout();
  auto unreachable = tasteflow::run_job_scan(s.url(), s.token(), "j", cut, "A/B");
  // Even the first progress line must wait for a good answer about the switches, so a 503 leaves
  // stdout empty.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(unreachable.error().text.starts_with("the brain could not be reached, nothing was scanned: "));
}

// All four switches are present in the result whatever comes in. A key without the scan_ prefix is
// ignored, and an array counts as an answer with nothing switched on.
TEST(JobScan, SwitchesFromAnswer) {
  EXPECT_EQ(tasteflow::switches_from_answer(Json{{"audio", true}}),
            (Json{{"scan_audio", false}, {"scan_footage", false}, {"scan_graphics", false}, {"scan_text", false}}));
  EXPECT_EQ(tasteflow::switches_from_answer(Json::array({true}))["scan_audio"], false);
}
