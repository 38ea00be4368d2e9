#include "taste/tasteauto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/prproj.h"
#include "support/standin.h"
#include "support/tempdir.h"
#include "taste/tastewalk.h"

using core::Json;
using tasteauto::ScanAuto;

namespace {

// In seconds, the unit of the scan rules; AutoClock multiplies it by 1,000 because wall_ms()
// counts in milliseconds.
constexpr std::uint64_t kNow = 1'800'000'000;

// Time stands still unless a test changes wall, since monotonic() is derived from the same field.
// sleep_for() returns true at once without moving the clock, so no test waits for real time to
// pass.
class AutoClock final : public platform::Clock {
 public:
  std::int64_t wall = std::int64_t(kNow) * 1000;
  std::int64_t wall_ms() override { return wall; }
  std::chrono::nanoseconds monotonic() override { return std::chrono::milliseconds(wall); }
  bool sleep_for(std::chrono::milliseconds, std::stop_token) override { return true; }
};

// Fills every byte with the same number, so whatever is derived from it is the same on each run.
class AutoRandom final : public platform::Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 7;
  }
};

}  // namespace

TEST(AutoScan, ShouldStartScan) {
  // The two states lie on either side of the daily limit: a scan that finished 86,399 seconds ago
  // blocks the next one, while 86,400 seconds, exactly a day, lets it start.
  Json done_recent{{"phase", "done"}, {"finished", kNow - 86'399}};
  Json done_old{{"phase", "done"}, {"finished", kNow - 86'400}};
  struct Case {
    const char* name;
    Json state;
    std::optional<std::string> control;
    bool on, scan_now, warm, next;
    bool start;
  };
  // The rows also fix which rule wins. A control word blocks a start even when scan_now is set,
  // whereas scan_now overrides the warm-up, next_time and the daily limit together. A done state
  // without a finish time counts as old enough.
  const Case cases[] = {
      {"never started", Json::object(), std::nullopt, true, false, true, true, true},
      {"automatic scans off", Json::object(), std::nullopt, false, false, true, true, false},
      {"a control word", Json::object(), "pause", true, true, true, true, false},
      {"warming up", Json::object(), std::nullopt, true, false, false, true, false},
      {"scan now during warm-up", done_recent, std::nullopt, true, true, false, false, true},
      {"before next_time", Json::object(), std::nullopt, true, false, true, false, false},
      {"stopped", Json{{"phase", "stopped"}}, std::nullopt, true, false, true, true, false},
      {"done a day less a second ago", done_recent, std::nullopt, true, false, true, true, false},
      {"done a day ago", done_old, std::nullopt, true, false, true, true, true},
      {"done without finished", Json{{"phase", "done"}}, std::nullopt, true, false, true, true, true},
      {"waiting", Json{{"phase", "waiting for the brain"}}, std::nullopt, true, false, true, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tasteauto::should_start_scan(c.state, kNow, c.control, c.on, c.scan_now, c.warm, c.next), c.start)
        << c.name;
}

// HOME is set first because build_status replaces the home folder in paths with "~", and the
// expected texts depend on that folder being /Users/editor.
TEST(AutoScan, BuildStatus) {
  ::setenv("HOME", "/Users/editor", 1);
  tasteauto::StatusInputs in;
  in.version = "0.5.9";
  in.now = kNow;
  in.first_start = kNow + 120;
  in.next_time = kNow + 3600;
  in.scan_auto = ScanAuto::kUnknown;
  Json roots = Json::array();
  for (int i = 0; i < 40; ++i) roots.push_back("/r" + std::to_string(i));
  // An empty root and one of 261 characters are dropped, which moves the Movies folder from index
  // 2 to 0. The 38 roots left are then cut to 32.
  roots[0] = "";
  roots[1] = std::string(261, 'x');
  roots[2] = "/Users/editor/Movies";
  Json state{{"phase", "reading"}, {"roots", roots}, {"finished", kNow - 10}, {"done", {{"a", {{"result", "sent"}}}}}};
  Json s = tasteauto::build_status(state, in);
  EXPECT_EQ(s.size(), 17u);
  // The saved phase says "reading", but in.running is false, so the report must not claim that a
  // scan is under way.
  EXPECT_EQ(s["phase"], "waiting");
  EXPECT_EQ(s["next_scan"], kNow + 120);
  EXPECT_EQ(s["roots"].size(), 32u);
  EXPECT_EQ(s["roots"][0], "~/Movies");  // the home folder masked
  EXPECT_EQ(s["sent"], 1);
  EXPECT_EQ(s["last_full_scan"], kNow - 10);
  EXPECT_EQ(s["last_error"], "");

  struct Case {
    const char* name;
    Json state;
    bool running;
    std::optional<std::string> control, error;
    ScanAuto scan_auto;
    const char* phase;
    Json next;
  };
  // A running scan comes out as "reading" even from an empty state, and the pause word wins over
  // the error "x". Running, stopped, paused and switched off all give a null next_scan. For "done"
  // it is a day after the finish: kNow - 100 + 86,400, not the nearer next_time.
  const Case cases[] = {
      {"running", Json::object(), true, std::nullopt, std::nullopt, ScanAuto::kOn, "reading", nullptr},
      {"stop word", Json::object(), false, "stop", std::nullopt, ScanAuto::kOn, "stopped", nullptr},
      {"pause word", Json::object(), false, "pause", "x", ScanAuto::kOn, "paused", nullptr},
      {"an error", Json::object(), false, std::nullopt, "boom", ScanAuto::kOn, "error", kNow + 3600},
      {"done", Json{{"phase", "done"}, {"finished", kNow - 100}}, false, std::nullopt, std::nullopt, ScanAuto::kOn,
       "done", kNow - 100 + 86'400},
      {"off", Json{{"phase", "done"}, {"finished", 1}}, false, std::nullopt, std::nullopt, ScanAuto::kOff, "done",
       nullptr},
      {"not started", Json::object(), false, std::nullopt, std::nullopt, ScanAuto::kOn, "not started", kNow + 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only these four inputs change per case; version, now, first_start and next_time keep the
    // values set above.
    in.running = c.running;
    in.control = c.control;
    in.last_error = c.error;
    in.scan_auto = c.scan_auto;
    Json st = tasteauto::build_status(c.state, in);
    EXPECT_EQ(st["phase"], c.phase);
    EXPECT_EQ(st["next_scan"], c.next);
  }
  in.running = false;
  in.control.reset();
  in.last_error = "/Users/editor/x could not be read";
  // Adds 500 characters, far beyond the limit of 300. The path must be masked before the cut: "~"
  // is 12 characters shorter than /Users/editor, so cutting first would leave 288.
  for (int i = 0; i < 100; ++i) *in.last_error += " word";
  Json err = tasteauto::build_status(Json::object(), in);
  EXPECT_TRUE(err["last_error"].get<std::string>().starts_with("~/x could not be read word")) << err["last_error"];
  EXPECT_EQ(err["last_error"].get<std::string>().size(), 300u);
}

// An unchanged phase is reported again after 21,600 seconds while waiting but after 60 while
// reading; both limits are inclusive. An empty memory or a new phase is due at once.
TEST(AutoScan, StatusDue) {
  tasteauto::StatusMemory m;
  Json waiting{{"phase", "waiting"}}, reading{{"phase", "reading"}};
  EXPECT_TRUE(tasteauto::status_due(m, waiting, kNow));
  tasteauto::note_status_sent(m, waiting, kNow, true);
  EXPECT_FALSE(tasteauto::status_due(m, waiting, kNow + 21'599));
  EXPECT_TRUE(tasteauto::status_due(m, waiting, kNow + 21'600));
  EXPECT_TRUE(tasteauto::status_due(m, reading, kNow + 1));  // a new phase
  tasteauto::note_status_sent(m, reading, kNow, true);
  EXPECT_FALSE(tasteauto::status_due(m, reading, kNow + 59));
  EXPECT_TRUE(tasteauto::status_due(m, reading, kNow + 60));
  // A failed send must not move last_time. Had it become kNow + 60, only one second would have
  // passed at the next check, and the report would be held back.
  tasteauto::note_status_sent(m, reading, kNow + 60, false);
  EXPECT_TRUE(tasteauto::status_due(m, reading, kNow + 61));  // the last attempt failed
  EXPECT_EQ(m.last_time, kNow);
}

TEST(AutoScan, DeviceControlAndAdminFile) {
  support::ScopedTempDir d;
  auto admin = [&] { return *core::parse_json(d.read("taste scan/admin.json")); };
  // The first command ever seen records scan_now as done and starts nothing.
  EXPECT_FALSE(tasteauto::apply_device_control(d.str(), Json{{"state", "run"}, {"scan_now", 7}}));
  // The extra parentheses stop the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(admin(), (Json{{"scan_now_done", 7}, {"state", "run"}}));
  // The return value tells the caller to start a scan. A number not yet recorded gives true once
  // and is written to admin.json, so the same command, repeated in later answers, gives false.
  EXPECT_TRUE(tasteauto::apply_device_control(d.str(), Json{{"state", "run"}, {"scan_now", 8}}));
  EXPECT_EQ(tasteauto::read_scan_now_done(d.str()), 8u);
  EXPECT_FALSE(tasteauto::apply_device_control(d.str(), Json{{"state", "run"}, {"scan_now", 8}}));
  // Stop writes the control word; run takes it away and unstops the state.
  EXPECT_FALSE(tasteauto::apply_device_control(d.str(), Json{{"state", "stop"}}));
  EXPECT_EQ(tastewalk::read_control(d.str()), "stop");
  // Puts the state where a stop leaves it. should_start_scan refuses "stopped", so removing the
  // control word alone would not let automatic scans go on; run must change the phase too.
  tastewalk::write_state(d.str(), Json{{"phase", "stopped"}});
  EXPECT_FALSE(tasteauto::apply_device_control(d.str(), Json{{"state", "run"}, {"scan_now", 8}}));
  EXPECT_EQ(tastewalk::read_control(d.str()), std::nullopt);
  EXPECT_EQ(tastewalk::read_state(d.str())["phase"], "paused");
  // Any other state changes nothing.
  std::string before = d.read("taste scan/admin.json");
  // The number 99 must not be recorded either, or a later valid command with 99 would be taken as
  // done.
  EXPECT_FALSE(tasteauto::apply_device_control(d.str(), Json{{"state", "restart"}, {"scan_now", 99}}));
  EXPECT_EQ(d.read("taste scan/admin.json"), before);
}

TEST(AutoScan, PollerCyclesAgainstTheBrain) {
  support::StandIn s;
  support::ScopedTempDir data, home, volumes;
  support::SequenceSpec seq;
  seq.name = "Final";
  seq.video = {{{support::ClipSpec{0, 2}}, {}}};
  home.write("Acme/cut.prproj", support::project_xml({seq}));
  volumes.write("Card/Acme2/other.prproj", support::project_xml({seq}));
  // A link to a volume that is already there. Following it would scan the Card project a second
  // time under another path.
  std::filesystem::create_directory_symlink(volumes / "Card", volumes / "Link");
  AutoClock clock;
  AutoRandom random;
  platform::Platform p{clock, random};
  tasteauto::Poller poller(data.str(), s.url(), s.token(), p, {home.str(), volumes.str()});
  ASSERT_TRUE(poller.ok());
  // Counts requests by path from a fresh copy of the server's log, so each call covers all cycles
  // so far.
  auto requests = [&](std::string_view path) {
    std::size_t n = 0;
    Json log = s.log();
    for (const auto& r : log["requests"]) n += r["path"] == path;
    return n;
  };
  // Text true is not true: off; the status is sent, next_scan null.
  s.post("script", Json{{"path", "/v1/taste/device"},
                        {"answers", {{{"body", {{"scan_auto", "true"}, {"device_control", {{"state", "run"}, {"scan_now", 7}}}}}},
                                     {{"body", {{"scan_auto", true}, {"device_control", {{"state", "run"}, {"scan_now", 8}}}}}}}}});
  s.post("script", Json{{"path", "/v1/taste/status"}, {"answers", {{{"status", 404}}}}});
  poller.cycle();
  EXPECT_TRUE(tastewalk::auto_scans_off());
  EXPECT_EQ(requests("/v1/taste/status"), 1u);
  Json log = s.log();
  Json status;
  // The log keeps each body as text, so it is parsed again here. One status has been sent so far,
  // so the loop finds just that one.
  for (const auto& r : log["requests"])
    if (r["path"] == "/v1/taste/status") status = *core::parse_json(r["body"].get<std::string>());
  EXPECT_EQ(status["next_scan"], nullptr);
  EXPECT_EQ(status["scan_now_done"], 7);

  // scan_now 8 within the warm-up starts a scan of the home folder and the
  // real volume folders.
  poller.cycle();
  EXPECT_FALSE(tastewalk::auto_scans_off());
  // The scan may still be running when cycle() returns; the state file can be checked only after
  // this wait.
  poller.wait_idle();
  Json state = tastewalk::read_state(data.str());
  EXPECT_EQ(state["phase"], "done");
  EXPECT_EQ(state["roots"], (Json{home.str(), (volumes / "Card").string()}));
  // One project comes from the home folder and one from the card; both travel in a single records
  // request.
  EXPECT_EQ(tastewalk::status_of(state)["sent"], 2);
  EXPECT_EQ(requests("/v1/taste/records"), 1u);
  EXPECT_EQ(requests("/v1/taste/jobs/used"), 1u);
  // The 404 counted as delivered; the phase changed, so this cycle reported.
  EXPECT_EQ(requests("/v1/taste/status"), 2u);
  // A 500 is tried again next cycle even without a change.
  s.post("script", Json{{"path", "/v1/taste/status"}, {"answers", {{{"status", 500}}}}});
  poller.cycle();  // the phase becomes done: due, answered 500
  poller.cycle();  // retried
  EXPECT_EQ(requests("/v1/taste/status"), 4u);
  poller.cycle();  // delivered before, same phase: not due
  EXPECT_EQ(requests("/v1/taste/status"), 4u);
  // The flag belongs to the whole process, so it is put back for the tests that run after this
  // one.
  tastewalk::set_auto_scans_off(false);
}
