/*
 * Runs the taste walk end to end against temporary folders: crawl for project and Photoshop files,
 * read them, turn them into records, send those through a sink, and store progress in "taste
 * scan/state.json". The sinks here stand for the brain: they log what they are given and answer
 * from a script, so a test can play refusals, outages and rate limits in a fixed order. Time and
 * random bytes come from fakes, which makes job ids and retry times exact. Several tests walk the
 * same data folder more than once, because the stored state decides what the next walk reads,
 * sends or skips. The pause switches in tastewalk and quiet belong to the process, so a test that
 * sets one must put it back before it ends.
 */
#include "taste/tastewalk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <numeric>
#include <filesystem>

#include "pipeline/quiet.h"
#include "support/prproj.h"
#include "support/tempdir.h"

using core::Json;
namespace fs = std::filesystem;

namespace {

// Time stands still unless a test changes wall, and sleep_for returns at once with true, so waits
// of hours or days cost nothing.
class WalkClock final : public platform::Clock {
 public:
  // Milliseconds: divided by 1000 this gives the 1800000000 expected inside the job id.
  std::int64_t wall = 1'800'000'000'000;
  std::int64_t wall_ms() override { return wall; }
  // Derived from wall, so both clocks move together. 1.8e12 ms times 1,000,000 is 1.8e18 ns, which
  // still fits a signed 64-bit count (about 9.2e18).
  std::chrono::nanoseconds monotonic() override { return std::chrono::nanoseconds(wall * 1'000'000); }
  bool sleep_for(std::chrono::milliseconds, std::stop_token) override { return true; }
};

// Fills with 0xab rather than zeros, so the random part of a job id shows up as the readable
// "abababab".
class ZeroRandom final : public platform::Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0xab;
  }
};

// Members are initialised in declaration order and p is built from the other two, so clock and
// random must stay above it. Tests move clock.wall between walks and expect p to see the change.
struct TestPlatform {
  WalkClock clock;
  ZeroRandom random;
  platform::Platform p{clock, random};
};

// A sink that records every call and answers send_records from a script
// (then success).
class ScriptSink final : public tastewalk::TasteSink {
 public:
  // One entry is used per send_records call. A nullopt entry is a scripted success, needed to
  // place a success between two failures; once the queue is empty the calls succeed too.
  std::deque<std::optional<tastewalk::BrainError>> record_answers;
  std::vector<std::vector<std::string>> batches;
  // Both lists take the job id as it arrives; held includes attempts that then fail.
  std::vector<std::string> held, used;
  // The number of hold_job calls that fail before one succeeds. It goes on counting down below
  // zero, which still means success.
  int hold_failures = 0;
  taste::ScanSwitches sw = Json{{"scan_audio", true}, {"scan_graphics", true}};

  core::Result<taste::ScanSwitches> switches() override { return sw; }
  core::Status hold_job(const std::string& id) override {
    held.push_back(id);
    if (hold_failures-- > 0) return core::fail("x", "the job could not start (500): ");
    return core::Done{};
  }
  std::optional<tastewalk::BrainError> send_records(const std::optional<std::string>&,
                                                    const std::vector<std::string>& texts) override {
    // Logged before the answer is chosen, so refused batches are in the list as well and a record
    // sent again on its own is counted again.
    batches.push_back(texts);
    if (record_answers.empty()) return std::nullopt;
    auto a = record_answers.front();
    record_answers.pop_front();
    return a;
  }
  void report_used(const std::string& id) override { used.push_back(id); }
  tastewalk::BrainAnswer send_shots(const std::string&, const std::string&, const std::vector<Json>&) override {
    // A success whose answer has no "shots" key.
    return {Json::object(), {}};
  }
  // Counts the texts offered over all calls, not those accepted.
  std::size_t records_sent() const {
    std::size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
};

// One sequence with two clips end to end, 0 to 2 and 2 to 4. The tests expect a project like this
// to give exactly one record.
std::string final_cut_project(const std::string& name = "Final") {
  support::SequenceSpec s;
  s.name = name;
  s.video = {{{support::ClipSpec{0, 2}, support::ClipSpec{2, 4}}, {}}};
  return support::project_xml({s});
}

// The path goes both into the pending entry and into the record. The default m of 1 is the
// "modified" value that the outbox test later looks for in done.
tastewalk::PendingRecord rec(const std::string& path, std::uint64_t m = 1) {
  return tastewalk::make_pending(path, m, Json{{"kind", "taste_scan"}, {"path", path}});
}

}  // namespace

TEST(WalkControl, ControlWordsAndAutoScansOff) {
  support::ScopedTempDir d;
  struct Case {
    const char* content;
    std::optional<std::string> word;
  };
  // Case and surrounding white space do not matter, but the whole word must match, so "stopped" is
  // not "stop". "resume" is no stored word either: it is carried out by removing the file.
  const Case cases[] = {
      {" Pause\n", "pause"}, {"STOP", "stop"}, {"stopped", std::nullopt}, {"resume", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    d.write("taste scan/control", c.content);
    EXPECT_EQ(tastewalk::read_control(d.str()), c.word) << c.content;
  }
  ASSERT_TRUE(tastewalk::write_control(d.str(), "resume").ok());
  EXPECT_FALSE(fs::exists(d / "taste scan/control"));
  EXPECT_TRUE(tastewalk::write_control(d.str(), "resume").ok());  // none there: still fine
  EXPECT_EQ(tastewalk::read_control(d.str()), std::nullopt);
  // The switch takes no folder and so holds for the whole process. No control file exists at this
  // point, so the "pause" can come from the switch alone; it is turned off again so that later
  // walks are not paused.
  tastewalk::set_auto_scans_off(true);
  EXPECT_EQ(tastewalk::read_control(d.str()), "pause");
  tastewalk::set_auto_scans_off(false);
  // A FIFO in place of the control file does not block.
  ASSERT_EQ(::mkfifo((d / "taste scan/control").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  EXPECT_EQ(tastewalk::read_control(d.str()), std::nullopt);
  // What cannot be written fails with the system's own text.
  struct Failure {
    const char* name;
    const char* file;  // a file where a folder belongs, or a folder where the file belongs
    int err;
  };
  // Writing "taste scan" makes a file where the folder belongs (ENOTDIR), and writing "taste
  // scan/control/x" turns control itself into a folder (EISDIR).
  for (const auto& f : {Failure{"the folder is a file", "taste scan", ENOTDIR},
                        Failure{"the control file is a folder", "taste scan/control/x", EISDIR}}) {
    SCOPED_TRACE(f.name);
    support::ScopedTempDir e;
    e.write(f.file, "x");
    auto w = tastewalk::write_control(e.str(), "pause");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text, core::os_error_text(f.err));
  }
}

TEST(WalkState, StatusOfStoredStates) {
  support::ScopedTempDir d;
  // Three kinds of damage: valid JSON that is not an object, broken syntax, and bytes that are not
  // UTF-8. Each must count as no state, so that a walk can start afresh.
  for (const char* bad : {"[]", "{not json", "\xff\xfe"}) {
    d.write("taste scan/state.json", bad);
    Json s = tastewalk::status_of(tastewalk::read_state(d.str()));
    EXPECT_EQ(s["phase"], "not started") << bad;
    EXPECT_EQ(s["done"], 0);
    EXPECT_EQ(s["found"], 0);
  }
  {
    // A huge state file (sparse here) is not read at all.
    int fd = ::open((d / "taste scan/state.json").c_str(), O_WRONLY | O_TRUNC);
    // 257 shifted left by 20 is 269,484,032 bytes, or 257 MiB.
    ASSERT_EQ(::ftruncate(fd, off_t(257) << 20), 0);
    ::close(fd);
    EXPECT_EQ(tastewalk::read_state(d.str()), Json::object());
  }
  // The six done entries cover the counting rules. "sen" matches no known result and "f" is not an
  // object, so both count in "done" and nowhere else; "skipped: x" counts by its beginning. A
  // negative footage_read is shown as 0, and keys missing from the state come out as null.
  Json state{{"phase", "reading"},
             {"footage_read", -1},
             {"found", {{{"kind", "project"}}, {{"kind", "psd"}}, {{"kind", "project"}}}},
             {"done",
              {{"a", {{"result", "sent"}}}, {"b", {{"result", "sen"}}}, {"c", {{"result", "failed"}}},
               {"d", {{"result", "skipped: x"}}}, {"e", {{"result", "nothing to learn"}}}, {"f", "not an object"}}}};
  tastewalk::write_state(d.str(), state);
  EXPECT_EQ(tastewalk::read_state(d.str()), state);
  std::string text = d.read("taste scan/state.json");
  EXPECT_NE(text.find("\n  \"done\": {"), std::string::npos) << text;  // two-space indent
  Json s = tastewalk::status_of(state);
  EXPECT_EQ(s, (Json{{"done", 6}, {"failed", 1}, {"finished", nullptr}, {"footage_read", 0}, {"found", 3},
                     {"message", nullptr}, {"nothing_to_learn", 1}, {"phase", "reading"}, {"projects", 2},
                     {"psds", 1}, {"roots", nullptr}, {"sent", 1}, {"skipped", 1}, {"updated", nullptr}}));
  // The phase is "reading" here and must stay so: the call changes "stopped" and leaves other
  // phases alone.
  tastewalk::stopped_to_paused(d.str());
  EXPECT_EQ(tastewalk::read_state(d.str())["phase"], "reading");
  state["phase"] = "stopped";
  tastewalk::write_state(d.str(), state);
  tastewalk::stopped_to_paused(d.str());
  EXPECT_EQ(tastewalk::read_state(d.str())["phase"], "paused");
  // No temporary file is left beside it.
  std::size_t files = 0;
  // The bool adds 0 or 1, so a left-over temporary file would make the count 2.
  for (auto& e : fs::directory_iterator(d / "taste scan")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(RecordOutbox, RefusedBatchesGoOneByOne) {
  ScriptSink sink;
  Json done = Json::object();
  std::vector<tastewalk::PendingRecord> pending;
  // 413 for the batch, then 413 for the second record alone.
  sink.record_answers = {tastewalk::BrainError{413, "too big"}, std::nullopt, tastewalk::BrainError{413, "no"},
                         std::nullopt};
  std::vector<tastewalk::PendingRecord> outbox{rec("/a"), rec("/b"), rec("/c")};
  // Four answers for four requests: the batch of three is refused, /a is taken, /b is refused
  // alone, /c is taken. A refusal of one record is settled in done and is no error for the caller,
  // hence the empty result. The 99 is the time stored as "at".
  EXPECT_FALSE(tastewalk::flush_outbox("j", outbox, done, pending, sink, 99));
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(done["/a"], (Json{{"modified", 1}, {"result", "sent"}}));
  // "refused" and "at" are stored beside the result because a later walk uses them to decide how
  // long to leave the file alone.
  EXPECT_EQ(done["/b"], (Json{{"at", 99}, {"modified", 1}, {"refused", true},
                              {"result", "failed: the brain refused it (413): no"}}));
  EXPECT_EQ(done["/c"]["result"], "sent");
  EXPECT_EQ(sink.batches.size(), 4u);
  EXPECT_EQ(sink.batches[0].size(), 3u);

  // 400 for the batch, the first alone taken, the second fails without an
  // answer: the second and third wait, once each, at the end of pending.
  ScriptSink second;
  // Status 0 stands for no answer at all. Unlike a 400 or 413 it says nothing about the record, so
  // sending ends there and the rest is kept for later.
  second.record_answers = {tastewalk::BrainError{400, ""}, std::nullopt, tastewalk::BrainError{0, "no network"}};
  Json done2 = Json::object();
  // /c is already pending before the flush, to show that it is moved and not listed twice.
  std::vector<tastewalk::PendingRecord> pend2{rec("/c"), rec("/x")};
  std::vector<tastewalk::PendingRecord> out2{rec("/a"), rec("/b"), rec("/c")};
  auto err = tastewalk::flush_outbox("j", out2, done2, pend2, second, 99);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 0);
  EXPECT_EQ(done2["/a"]["result"], "sent");
  EXPECT_EQ(done2["/b"]["result"], "waiting to send");
  EXPECT_EQ(done2["/c"]["result"], "waiting to send");
  std::vector<std::string> order;
  for (const auto& p : pend2) order.push_back(p.path);
  // The old /c is dropped from the front, /x keeps its place, and the unsent /b and /c follow in
  // outbox order.
  EXPECT_EQ(order, (std::vector<std::string>{"/x", "/b", "/c"}));

  // Six entries go in and four come back: the three real ones and /o. /m has a string for
  // "modified" and /n a negative number, so both are dropped; /o has no record but is kept, with a
  // null one.
  Json stored = tastewalk::pending_to_json(pend2);
  stored.push_back(Json{{"path", "/m"}, {"modified", "3"}});
  stored.push_back(Json{{"path", "/n"}, {"modified", -1}});
  stored.push_back(Json{{"path", "/o"}, {"modified", 4}});
  auto back = tastewalk::read_pending(stored);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[3].record, nullptr);
  // The text is what gets sent, so it must survive being stored and read back unchanged.
  EXPECT_EQ(back[0].text, pend2[0].text);
}

TEST(DryRunSink, AppendsOneLinePerRecord) {
  support::ScopedTempDir d;
  tastewalk::DryRunSink sink((d / "dry run.jsonl").string());
  EXPECT_FALSE(sink.send_records(std::nullopt, {"{\"a\":1}", "{\"b\":2}"}));
  // A second call adds to the file instead of replacing it, and having a job id or none makes no
  // difference to the lines.
  EXPECT_FALSE(sink.send_records("j", {"{\"c\":3}"}));
  EXPECT_EQ(d.read("dry run.jsonl"), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  auto shots = sink.send_shots("j", "p", {Json::object()});
  EXPECT_EQ(*shots.json, (Json{{"dry_run", true}, {"read", 0}, {"shots", Json::array()}}));
  // The parent of this path is a regular file, so the output cannot be opened. That is reported
  // with status 0, like a brain that gave no answer.
  tastewalk::DryRunSink nowhere((d / "dry run.jsonl/x").string());
  auto err = nowhere.send_records(std::nullopt, {"{}"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 0);
}

TEST(WalkPaths, ClientFolderAndStem) {
  struct Case {
    const char* path;
    const char* folder;
    const char* stem;
  };
  // The client is the nearest folder above the file that is not a working folder such as Premiere
  // or Edits. If nothing else is left, as in "/Premiere/.psd", that folder is used after all, and
  // a bare file name gives an empty client. The stem loses its last extension only, so
  // "Spot.v2.prproj" gives "Spot.v2", while ".psd" is all name and stays whole.
  const Case cases[] = {
      {"/w/ClientX/Premiere/Edits/Cut.prproj", "ClientX", "Cut"},
      {"/w/Acme/Spot.v2.prproj", "Acme", "Spot.v2"},
      {"/Premiere/.psd", "Premiere", ".psd"},
      {"Cut.prproj", "", "Cut"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tastewalk::client_folder_of(c.path), c.folder) << c.path;
    EXPECT_EQ(tastewalk::file_stem_text(c.path), c.stem) << c.path;
  }
  for (const char* name : {"Cache", ".hidden", "Adobe Premiere Pro Preview Files", "Backups.backupdb", "node_modules"})
    EXPECT_TRUE(tastewalk::skipped_folder(name)) << name;
  // Names are matched whole, so "Caches2" is an ordinary folder.
  EXPECT_FALSE(tastewalk::skipped_folder("Caches2"));
}

TEST(Walk, CrawlFindsOnlyRealCandidates) {
  support::ScopedTempDir tree, data;
  std::string p = final_cut_project();
  // Covers two things at once: the extension is matched without regard to case, and a gzipped
  // project is read like a plain one.
  tree.write("r/Acme/Premiere/Cut.PRPROJ", support::gzip(p));
  tree.write("r/Acme/Design/Logo.Psb", "not really a psd");
  tree.write("r/Acme/.psd", "all extension");
  tree.write("r/Acme/x.prproj.bak", "");
  tree.write("r/Cache/hidden.prproj", p);
  tree.write("r/.dot/hidden.prproj", p);
  tree.write("r/Adobe Premiere Pro Preview Files/p.prproj", p);
  // The .git folder marks repo as a code repository, so the project beside it must not be found.
  tree.write("r/repo/.git/HEAD", "");
  tree.write("r/repo/in.prproj", p);
  // A folder named Library is skipped when met below a root, in contrast to the root of that name
  // below.
  tree.write("r/Acme/Library/lib.prproj", p);
  tree.write("Library/root.prproj", p);  // a root named Library is crawled
  // It has the right extension but is not a regular file; opening it to read could block.
  ASSERT_EQ(::mkfifo((tree / "r/Acme/fifo.prproj").c_str(), 0600), 0);
  // Neither link is followed. The folder link would otherwise bring the files of r/Acme in a
  // second time under other paths.
  fs::create_symlink(tree / "r/Acme/Premiere/Cut.PRPROJ", tree / "r/link.prproj");
  fs::create_directory_symlink(tree / "r/Acme", tree / "r/linked");
  std::string deep = "r/deep";
  for (int i = 1; i < 40; ++i) deep += "/d";  // r/deep is depth 1: this is depth 40
  tree.write(deep + "/at40.prproj", p);       // in a folder 40 levels below the root
  tree.write(deep + "/d/at41.prproj", p);     // 41 levels: never listed
  TestPlatform tp;
  tastewalk::DryRunSink sink((data / "records.jsonl").string());
  std::vector<Json> events;
  // r is given twice and r/Acme lies inside it, yet each file must be listed once.
  tastewalk::WalkOptions opts{{(tree / "r").string(), (tree / "r/Acme").string(), (tree / "r").string(),
                               (tree / "Library").string()}, 0, false};
  auto status = tastewalk::walk(data.str(), opts, std::nullopt, sink, [&](const Json& e) { events.push_back(e); }, tp.p);
  ASSERT_TRUE(status.ok()) << status.error().text;
  std::vector<std::string> found;
  Json state = tastewalk::read_state(data.str());
  for (const auto& f : state["found"]) found.push_back(f["path"]);
  // In the expected paths, deep.substr(6) cuts off the six characters of "r/deep" and leaves the
  // 39 "/d" parts.
  std::string r = (tree / "r").string();
  EXPECT_EQ(found, (std::vector<std::string>{(tree / "Library/root.prproj").string(), r + "/Acme/Design/Logo.Psb",
                                             r + "/Acme/Premiere/Cut.PRPROJ", r + "/deep" + deep.substr(6) + "/at40.prproj"}));
  EXPECT_EQ((*status)["phase"], "done");
  EXPECT_EQ((*status)["psds"], 1);
  // Of the four files found, three projects are sent and one Photoshop file fails. A failing file
  // does not fail the walk, whose phase is still "done".
  EXPECT_EQ((*status)["failed"], 1);  // the Photoshop file does not read
  EXPECT_EQ((*status)["sent"], 3);
  EXPECT_EQ(events.front()["step"], "finding");
  EXPECT_EQ(events[1], (Json{{"files", 4}, {"step", "found"}}));
  // Records of the dry run: one compact line each, the client from the folder.
  std::string lines = data.read("records.jsonl");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  // The client is Acme although the file lies in Acme/Premiere, and the last part is the file's
  // stem without ".PRPROJ".
  EXPECT_NE(lines.find("\"project_id\":\"Acme/Acme/Cut\""), std::string::npos) << lines;
}

TEST(Walk, ResumesWithoutReadingUnchangedFiles) {
  support::ScopedTempDir tree, data;
  tree.write("r/A/one.prproj", final_cut_project());
  // Well-formed but without any sequence, so it ends as "nothing to learn"; the unclosed tag in
  // the next file is a real read failure.
  tree.write("r/A/none.prproj", "<Project/>");
  tree.write("r/A/bad.prproj", "<unclosed>");
  TestPlatform tp;
  ScriptSink sink;
  tastewalk::WalkOptions opts{{(tree / "r").string()}, 0, false};
  auto first = tastewalk::walk(data.str(), opts, std::nullopt, sink, {}, tp.p);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(sink.records_sent(), 1u);
  EXPECT_EQ((*first)["nothing_to_learn"], 1);
  EXPECT_EQ((*first)["failed"], 1);
  ASSERT_EQ(sink.held.size(), 1u);
  // The id is made of the clock in seconds and four random bytes, here 0xab each.
  EXPECT_EQ(sink.held[0], "taste scan 1800000000 abababab");
  EXPECT_EQ(sink.used, sink.held);
  // The job is cleared once its use has been reported, so the next walk holds a new one.
  EXPECT_EQ(tastewalk::read_state(data.str())["job"], nullptr);

  // Same roots, no rescan: nothing read again, still a job held and used.
  tp.clock.wall += 3600'000;
  auto second = tastewalk::walk(data.str(), opts, std::nullopt, sink, {}, tp.p);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(sink.records_sent(), 1u);
  EXPECT_EQ(sink.held.size(), 2u);
  EXPECT_EQ(sink.used.size(), 2u);
  EXPECT_EQ((*second)["failed"], 1);

  // Two days on, the failure is read again (and fails again, with a new "at").
  tp.clock.wall += 2 * 86'400'000;
  ASSERT_TRUE(tastewalk::walk(data.str(), opts, std::nullopt, sink, {}, tp.p).ok());
  // A new "at" is the proof that the file was read again, since its result is a failure as before.
  Json bad = tastewalk::read_state(data.str())["done"][(tree / "r/A/bad.prproj").string()];
  EXPECT_EQ(bad["at"], tp.clock.wall / 1000);
  // A refusal waits 7 days.
  Json state = tastewalk::read_state(data.str());
  std::string one = (tree / "r/A/one.prproj").string();
  // Turns the sent file into one refused two days ago. "modified" is copied from the stored entry
  // because a changed file would be read again whatever its age. Two days is within the seven, so
  // the record count below must stay at 1.
  state["done"][one] = Json{{"at", tp.clock.wall / 1000 - 2 * 86'400}, {"modified", state["done"][one]["modified"]},
                            {"refused", true}, {"result", "failed: the brain refused it (422): no"}};
  tastewalk::write_state(data.str(), state);
  ASSERT_TRUE(tastewalk::walk(data.str(), opts, std::nullopt, sink, {}, tp.p).ok());
  EXPECT_EQ(sink.records_sent(), 1u);
}

TEST(Walk, ControlWordsAndSendFailures) {
  support::ScopedTempDir tree;
  tree.write("r/A/one.prproj", final_cut_project());
  tree.write("r/B/two.prproj", final_cut_project());
  TestPlatform tp;
  tastewalk::WalkOptions opts{{(tree / "r").string()}, 0, false};
  {
    // Stopped during the crawl: phase stopped, nothing found, next walk crawls.
    support::ScopedTempDir data;
    ASSERT_TRUE(tastewalk::write_control(data.str(), "stop").ok());
    ScriptSink sink;
    auto s = tastewalk::walk(data.str(), opts, std::nullopt, sink, {}, tp.p);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)["phase"], "stopped");
    // The key must be absent, not an empty list: an empty list would look like a finished crawl
    // that found nothing.
    EXPECT_FALSE(tastewalk::read_state(data.str()).contains("found"));
    EXPECT_TRUE(sink.held.empty());
  }
  {
    // The first batch fails: waiting for the brain, the records pending.
    support::ScopedTempDir data;
    ScriptSink sink;
    // 503 is no verdict on the records, so the batch is not split and sent one by one; both
    // records stay pending.
    sink.record_answers = {tastewalk::BrainError{503, "busy"}};
    auto s = tastewalk::walk(data.str(), opts, std::nullopt, sink, {}, tp.p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "the brain could not take the records (503): busy; tried again later");
    Json state = tastewalk::read_state(data.str());
    EXPECT_EQ(state["phase"], "waiting for the brain");
    EXPECT_EQ(state["pending"].size(), 2u);
    EXPECT_EQ(state["done"][(tree / "r/A/one.prproj").string()]["result"], "waiting to send");
    EXPECT_TRUE(state["job"].is_string());  // kept for the next try
    EXPECT_TRUE(sink.used.empty());
    // The next walk sends the pending records first and reads nothing again.
    ScriptSink next;
    auto again = tastewalk::walk(data.str(), opts, std::nullopt, next, {}, tp.p);
    ASSERT_TRUE(again.ok());
    // The two pending records go out as one batch. A second batch would mean that the files had
    // been read again.
    EXPECT_EQ(next.batches.size(), 1u);
    EXPECT_EQ(next.held[0], state["job"].get<std::string>());
    EXPECT_EQ((*again)["sent"], 2);
    EXPECT_EQ(tastewalk::read_state(data.str())["pending"], Json::array());
  }
  {
    // Paused by the gate before the first file: waiting, the job kept.
    support::ScopedTempDir data;
    ScriptSink sink;
    quiet::set_paused();
    auto s = tastewalk::walk(data.str(), opts, std::nullopt, sink, {}, tp.p);
    // Called before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // keep the whole process paused for the tests that follow.
    quiet::reset_for_test();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text.find("paused: this PC was switched off"), std::string::npos) << s.error().text;
  }
  {
    // Both holds fail: the walk fails and writes no job.
    support::ScopedTempDir data;
    ScriptSink sink;
    // The walk tries to hold a job twice before it gives up, so two failures are needed; held then
    // has 2 entries because the sink notes the id before it fails.
    sink.hold_failures = 2;
    auto s = tastewalk::walk(data.str(), opts, std::nullopt, sink, {}, tp.p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(sink.held.size(), 2u);
    EXPECT_NE(sink.held[0], "");
  }
  {
    support::ScopedTempDir data;
    ScriptSink sink;
    // An empty list of roots in a fresh data folder gives the walk nothing to crawl, which is an
    // error and not an empty success.
    auto s = tastewalk::walk(data.str(), {{}, 0, false}, std::nullopt, sink, {}, tp.p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "choose the folders or drives to scan");
  }
}

TEST(Walk, RootsSpeltSeveralWaysReadAndSendEachFileOnce) {
  support::ScopedTempDir tree, data;
  tree.write("r/A/one.prproj", final_cut_project());
  tree.write("r/B/two.prproj", final_cut_project());
  std::string r = (tree / "r").string();
  TestPlatform tp;
  ScriptSink sink;
  std::vector<Json> events;
  // Four spellings that all lead into r: plain, with a trailing slash, a folder inside it, and a
  // path with a "." part. Compared as plain text, the same file would be taken for several.
  tastewalk::WalkOptions opts{{r, r + "/", r + "/A/", r + "/./B"}, 0, false};
  auto s = tastewalk::walk(data.str(), opts, std::nullopt, sink, [&](const Json& e) { events.push_back(e); }, tp.p);
  ASSERT_TRUE(s.ok()) << s.error().text;
  // One entry per file, with no doubled slash; of two spellings of one path
  // the one found first stays, and the last root is crawled first.
  Json state = tastewalk::read_state(data.str());
  std::vector<std::string> found;
  for (const auto& f : state["found"]) found.push_back(f["path"]);
  // two.prproj keeps the "/./" of the root it was first reached through. It comes second in the
  // list although its root is crawled first, so the list is not in order of discovery.
  EXPECT_EQ(found, (std::vector<std::string>{r + "/A/one.prproj", r + "/./B/two.prproj"}));
  EXPECT_EQ(events.at(1), (Json{{"files", 2}, {"step", "found"}}));
  // Each file read once and its record sent once.
  EXPECT_EQ(sink.records_sent(), 2u);
  EXPECT_EQ((*s)["done"], 2);
  EXPECT_EQ((*s)["sent"], 2);
}

TEST(Walk, PhotoshopFilesThatCannotBeOpened) {
  support::ScopedTempDir tree, data;
  tree.write("a file", "x");
  tree.mkdir("folder.psd");
  // Nothing writes to this FIFO, so opening it in the plain blocking way would hang the walk.
  ASSERT_EQ(::mkfifo((tree / "fifo.psd").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string result;
  };
  const std::string cannot = "failed: the file could not be opened: ";
  const Case cases[] = {
      {(tree / "gone.psd").string(), cannot + core::os_error_text(ENOENT)},
      {(tree / "a file/x.psd").string(), cannot + core::os_error_text(ENOTDIR)},
      {(tree / "folder.psd").string(), cannot + "not a regular file"},
      {(tree / "fifo.psd").string(), cannot + "not a regular file"},
  };
  // A found list of an earlier crawl, whose files have gone or changed since.
  Json found = Json::array();
  // A crawl would list none of these four paths, so they can reach the reading step only through a
  // stored list.
  for (const auto& c : cases) found.push_back(Json{{"kind", "psd"}, {"modified", 0}, {"path", c.path}, {"size", 0}});
  // The stored roots equal those given to the walk, which makes it use the stored found list
  // instead of crawling again.
  tastewalk::write_state(data.str(), Json{{"found", found}, {"roots", Json::array({tree.str()})}});
  TestPlatform tp;
  ScriptSink sink;
  // The walk is still a success: each of the four failures is kept as the result of its own file.
  ASSERT_TRUE(tastewalk::walk(data.str(), {{tree.str()}, 0, false}, std::nullopt, sink, {}, tp.p).ok());
  Json done = tastewalk::read_state(data.str())["done"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(done[c.path]["result"], c.result);
  }
}

#include "support/toolshim.h"

namespace {

// A sink that answers send_shots from a script (then success without shots).
class ShotsSink final : public tastewalk::TasteSink {
 public:
  // One answer per request. When the script is used up, each further request gets one shot
  // labelled "wide", however many stills it carries.
  std::deque<tastewalk::BrainAnswer> shot_answers;
  std::size_t shot_calls = 0;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::string> records;
  // Footage is switched on, as the still requests need it, and audio is off.
  core::Result<taste::ScanSwitches> switches() override {
    return Json{{"scan_footage", true}, {"scan_audio", false}};
  }
  core::Status hold_job(const std::string&) override { return core::Done{}; }
  std::optional<tastewalk::BrainError> send_records(const std::optional<std::string>&,
                                                    const std::vector<std::string>& texts) override {
    records.insert(records.end(), texts.begin(), texts.end());
    return std::nullopt;
  }
  void report_used(const std::string&) override {}
  tastewalk::BrainAnswer send_shots(const std::string&, const std::string&, const std::vector<Json>& shots) override {
    ++shot_calls;
    // Noted before the answer is chosen, so requests that are refused are counted too.
    batch_sizes.push_back(shots.size());
    if (shot_answers.empty()) return {Json{{"shots", Json::array({{{"label", "wide"}}})}}, {}};
    auto a = shot_answers.front();
    shot_answers.pop_front();
    return a;
  }
};

// Two clients, A and B, each with a real two-second clip and a project that uses it once. The
// temporary folders live as long as the struct, so it must outlive the walks that use its paths.
struct FootageTree {
  support::ScopedTempDir tree, tools;
  std::string ffmpeg;
  FootageTree() {
    ffmpeg = support::install_ffmpeg_shim(tools.str()).ffmpeg;
    for (const char* client : {"A", "B"}) {
      std::string clip = (tree / client).string() + "/clip.mov";
      std::filesystem::create_directories(tree / client);
      support::make_media({"-f", "lavfi", "-i", "testsrc=d=2:s=64x48:r=10", "-c:v", "mpeg4", clip});
      support::SequenceSpec s;
      s.name = "Final";
      // A single clip from 0 to 2, which is why the footage blocks below expect one still per
      // project.
      s.video = {{{support::ClipSpec{0, 2, "c", "clip.mov", clip}}, {}}};
      tree.write(std::string(client) + "/cut.prproj", support::project_xml({s}));
    }
  }
};

// The parse result is dereferenced without a check, so text must be valid JSON.
Json record_of(const std::string& text) { return *core::parse_json(text); }

}  // namespace

TEST(WalkFootage, StillsShotsAndTheBrainsAnswers) {
  FootageTree f;
  TestPlatform tp;
  // The final true asks for footage; the walks in the tests above pass false and need no ffmpeg.
  tastewalk::WalkOptions opts{{f.tree.str()}, 0, true};
  {
    // The dry run: a footage block without shots, counted in footage_read.
    support::ScopedTempDir data;
    tastewalk::DryRunSink sink((data / "r.jsonl").string());
    std::vector<Json> events;
    auto s = tastewalk::walk(data.str(), opts, f.ffmpeg, sink, [&](const Json& e) { events.push_back(e); }, tp.p);
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ((*s)["footage_read"], 2);
    std::string lines = data.read("r.jsonl");
    Json first = record_of(lines.substr(0, lines.find('\n')));
    Json footage = first["data"]["values"]["footage"];
    // The dry run sends nothing to the brain, so no shots are read, but the stills taken are still
    // counted.
    EXPECT_EQ(footage["read"], 0);
    EXPECT_EQ(footage["shots"], Json::array());
    EXPECT_EQ(footage["stills"], 1);
    EXPECT_TRUE(first["data"]["values"].contains("motion"));
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return e.value("step", "") == "footage"; }), 2);
  }
  {
    // 429 on the first request: motion only from then on, said once.
    support::ScopedTempDir data;
    ShotsSink sink;
    sink.shot_answers.push_back({std::nullopt, {429, "later"}});
    std::vector<Json> events;
    auto s = tastewalk::walk(data.str(), opts, f.ffmpeg, sink, [&](const Json& e) { events.push_back(e); }, tp.p);
    ASSERT_TRUE(s.ok());
    // Two projects but one request: after the 429 the second project does not ask again, and its
    // record still carries its motion block.
    EXPECT_EQ(sink.shot_calls, 1u);
    ASSERT_EQ(sink.records.size(), 2u);
    for (const auto& r : sink.records) {
      Json v = record_of(r)["data"]["values"];
      EXPECT_TRUE(v.contains("motion"));
      EXPECT_FALSE(v.contains("footage"));
    }
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return e.value("step", "") == "footage stopped"; }),
              1);
  }
  {
    // A 500: the walk ends waiting for the brain, the project unvisited.
    support::ScopedTempDir data;
    ShotsSink sink;
    sink.shot_answers.push_back({std::nullopt, {500, ""}});
    auto s = tastewalk::walk(data.str(), opts, f.ffmpeg, sink, {}, tp.p);
    ASSERT_FALSE(s.ok());
    Json state = tastewalk::read_state(data.str());
    EXPECT_EQ(state["phase"], "waiting for the brain");
    // Without an entry in done the project counts as unread, so the next walk takes it up again
    // from the start.
    EXPECT_FALSE(state["done"].contains((f.tree / "A/cut.prproj").string()));
    EXPECT_TRUE(sink.records.empty());
  }
  {
    // Shots from the brain land in the record.
    support::ScopedTempDir data;
    ShotsSink sink;
    auto s = tastewalk::walk(data.str(), opts, f.ffmpeg, sink, {}, tp.p);
    ASSERT_TRUE(s.ok());
    Json footage = record_of(sink.records.at(0))["data"]["values"]["footage"];
    EXPECT_EQ(footage["read"], 1);
    EXPECT_EQ(footage["shots"], Json::array({{{"label", "wide"}}}));
  }
}

TEST(WalkFootage, AStopBetweenStillsEndsThem) {
  support::ScopedTempDir tree, data, tools;
  // A stand-in ffmpeg whose every run writes the stop word, then a JPEG.
  std::string calls = (tools / "calls").string();
  // The single quotes keep the space in "taste scan" within one shell word. The shell's > creates
  // a file but no folder, so the walk must have made "taste scan" before ffmpeg first runs.
  auto ffmpeg = tools.write("ffmpeg", "#!/bin/sh\necho run >> '" + calls + "'\nprintf stop > '" +
                                          (data / "taste scan/control").string() +
                                          "'\nprintf '\\377\\330\\377\\340jpeg'\n");
  ::chmod(ffmpeg.c_str(), 0755);
  // A cut of three clips too short to measure their motion, so that only the
  // stills run ffmpeg; a second project after it.
  support::SequenceSpec s;
  s.name = "Final";
  std::vector<support::ClipSpec> clips;
  for (int i = 0; i < 3; ++i) {
    std::string name = "c" + std::to_string(i) + ".mov";
    auto clip = tree.write("A/" + name, "not read by the stand-in");
    support::ClipSpec c;
    // Clips of half a second each: 0 to 0.5, 0.5 to 1 and 1 to 1.5.
    c.start_s = i * 0.5;
    c.end_s = c.start_s + 0.5;
    c.title = name;
    c.path = clip.string();
    clips.push_back(c);
  }
  s.video = {{clips, {}}};
  tree.write("A/cut.prproj", support::project_xml({s}));
  tree.write("B/cut.prproj", final_cut_project());
  TestPlatform tp;
  ShotsSink sink;
  auto walked = tastewalk::walk(data.str(), {{tree.str()}, 0, true}, ffmpeg.string(), sink, {}, tp.p);
  // A stop asked for by the user is a normal end of the walk, not an error.
  ASSERT_TRUE(walked.ok()) << walked.error().text;
  // One still was taken, the other two requests were not run.
  std::string runs = support::read_file(calls);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
  EXPECT_EQ((*walked)["phase"], "stopped");
  // The project in hand is finished and its record sent with the one still it has; B/cut.prproj is
  // not begun.
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(record_of(sink.records[0])["data"]["values"]["footage"]["stills"], 1);
}

namespace {

// The largest size_t, which cannot be a real text length; it marks a still without a "jpeg_b64"
// key.
constexpr std::size_t kNoText = std::size_t(-1);

std::vector<Json> stills_of(const std::vector<std::size_t>& lengths) {
  std::vector<Json> out;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Numbered from 1 so that the test can follow each still through the batching.
    Json still{{"n", i + 1}, {"seconds", 1.0}};
    if (lengths[i] != kNoText) still["jpeg_b64"] = std::string(lengths[i], 'A');
    out.push_back(std::move(still));
  }
  return out;
}

}  // namespace

TEST(WalkFootage, StillBatches) {
  auto many = [](std::size_t count, std::size_t len) { return std::vector<std::size_t>(count, len); };
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> sizes;
  };
  // Two limits hold together: 40 stills and 3,500,000 characters of text per batch. 35 times
  // 100,000 is exactly the limit and still fits, while 3,499,999 plus 2 is one too many and
  // splits. A still above the limit cannot share, so it gets a batch of its own, and its
  // neighbours are not joined across it because the order must hold.
  const Case cases[] = {
      {"45 of 100,000 characters: 35 make exactly the limit", many(45, 100'000), {35, 10}},
      {"45 small ones", many(45, 10), {40, 5}},
      {"80 small ones", many(80, 10), {40, 40}},
      {"one character past the limit", {3'499'999, 2}, {1, 1}},
      {"a still larger than the limit goes alone", {10, 3'600'000, 10}, {1, 1, 1}},
      {"a still without text counts nothing", {3'500'000, kNoText}, {2}},
      {"no stills", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batches = tastewalk::still_batches(stills_of(c.lengths));
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> order;
    for (const auto& b : batches) {
      sizes.push_back(b.size());
      for (const auto& still : b) order.push_back(still["n"]);
    }
    EXPECT_EQ(sizes, c.sizes);
    // The numbers 1 to n in order: no still may be lost, repeated or moved by the batching.
    std::vector<std::uint64_t> want(c.lengths.size());
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(order, want);
  }
}

TEST(WalkFootage, ShotsAnswersDecideWhatTheRecordGets) {
  using tastewalk::BrainAnswer;
  using Mode = tastewalk::FootageMode;
  auto refused = [](std::uint16_t status) { return BrainAnswer{std::nullopt, {status, "no " + std::to_string(status)}}; };
  const BrainAnswer one_shot{Json{{"shots", Json::array({{{"label", "wide"}}})}}, {}};
  const BrainAnswer dry{Json{{"dry_run", true}, {"read", 0}, {"shots", Json::array()}}, {}};
  // No "shots" key at all, unlike the dry answer, whose list is there but empty. The first leaves
  // no footage block, the second gives one with "read" 0.
  const BrainAnswer no_shots{Json::object(), {}};
  struct Case {
    std::string name;
    std::vector<BrainAnswer> answers;  // per request; later requests get one shot each
    std::size_t calls;
    std::optional<std::uint16_t> fatal;
    bool motion;
    std::optional<std::size_t> read;  // the footage block's "read"; none: no block
    Mode mode;
    bool stopped_event;
  };
  // Each case starts with 45 stills, so 40 go in the first request and 5 in the second. A 403
  // turns footage off without even a motion block, and a 429 keeps motion only. A 500 or no answer
  // is fatal and writes neither block, even after a good first request, since the project will be
  // read again.
  std::vector<Case> cases = {
      {"both requests taken", {}, 2, std::nullopt, true, 2, Mode::kFull, false},
      {"403 first", {refused(403)}, 1, std::nullopt, false, std::nullopt, Mode::kOff, true},
      {"429 first", {refused(429)}, 1, std::nullopt, true, std::nullopt, Mode::kMotionOnly, true},
      {"500 first", {refused(500)}, 1, 500, false, std::nullopt, Mode::kFull, false},
      {"500 second: the shots so far go too", {one_shot, refused(500)}, 2, 500, false, std::nullopt, Mode::kFull, false},
      {"no answer", {refused(0)}, 1, 0, false, std::nullopt, Mode::kFull, false},
      {"dry run", {dry, dry}, 2, std::nullopt, true, 0, Mode::kFull, false},
      {"answers without shots", {no_shots, no_shots}, 2, std::nullopt, true, std::nullopt, Mode::kFull, false},
  };
  // These statuses refuse this one request and not footage as such: the second request is not
  // sent, the motion block is written, and the mode stays full for the next project.
  for (std::uint16_t st : {400, 413, 422})
    cases.push_back({std::to_string(st) + " first", {refused(st)}, 1, std::nullopt, true, std::nullopt, Mode::kFull,
                     false});
  // After a first success even a 403 or 429 leaves the mode alone and raises no "footage stopped"
  // event; the shot already received is kept, hence "read" 1.
  for (std::uint16_t st : {400, 403, 413, 422, 429})
    cases.push_back({std::to_string(st) + " second: the first request's shots are kept", {one_shot, refused(st)}, 2,
                     std::nullopt, true, 1, Mode::kFull, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShotsSink sink;
    sink.shot_answers.assign(c.answers.begin(), c.answers.end());
    // Built anew for each case because send_footage takes it by move. 45 stills and 3 strips come
    // back as counts in the footage block.
    tastewalk::FootageTaken taken{stills_of(std::vector<std::size_t>(45, 10)), 3, Json{{"main", "static"}}};
    Json values = Json::object();
    // Both input and output: send_footage lowers it when the brain will take no more, and the walk
    // carries it on to the next project.
    Mode mode = Mode::kFull;
    std::vector<Json> events;
    auto out = tastewalk::send_footage(sink, "job", "C/C/cut", std::move(taken), values, mode,
                                       [&](const Json& e) { events.push_back(e); });
    EXPECT_EQ(sink.shot_calls, c.calls);
    EXPECT_EQ(sink.batch_sizes.front(), 40u);
    EXPECT_EQ(out.fatal.has_value(), c.fatal.has_value());
    // EXPECT does not end the test on a mismatch, so both sides are checked before they are
    // dereferenced.
    if (out.fatal && c.fatal) {
      EXPECT_EQ(out.fatal->status, *c.fatal);
    }
    EXPECT_EQ(values.contains("motion"), c.motion);
    EXPECT_EQ(out.footage_written, c.read.has_value());
    EXPECT_EQ(mode, c.mode);
    std::vector<Json> want_events;
    if (c.stopped_event)
      want_events.push_back(Json{{"step", "footage stopped"}, {"why", c.answers[0].error.message}});
    if (c.read) {
      Json shots = Json::array();
      for (std::size_t i = 0; i < *c.read; ++i) shots.push_back(Json{{"label", "wide"}});
      // "read" is the number of shots received over both requests, while "stills" stays at 45 even
      // when only the first 40 were accepted.
      EXPECT_EQ(values["footage"], (Json{{"read", *c.read}, {"shots", shots}, {"stills", 45}, {"strips", 3}}));
      want_events.push_back(Json{{"project", "C/C/cut"}, {"read", *c.read}, {"stills", 45}, {"step", "footage"}});
    } else {
      EXPECT_FALSE(values.contains("footage"));
    }
    // The whole list is compared, so an extra event or one in another order fails as well. A fatal
    // case must give none.
    EXPECT_EQ(events, want_events);
  }
  // No stills: the motion block alone, nothing sent.
  ShotsSink sink;
  Json values = Json::object();
  Mode mode = Mode::kFull;
  // No stills means no batches and so no request, and the empty event callback is accepted here.
  auto out = tastewalk::send_footage(sink, "job", "p", {{}, 0, Json{{"main", "static"}}}, values, mode, {});
  EXPECT_EQ(sink.shot_calls, 0u);
  EXPECT_FALSE(out.footage_written);
  EXPECT_EQ(values, (Json{{"motion", {{"main", "static"}}}}));
}
