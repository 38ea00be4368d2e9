// The Premiere journal: sealed lines, trust checks, setting aside, compaction.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "core/atrest.h"
#include "core/fd.h"
#include "core/json.h"
#include "premiere/bridge.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a temporary data folder of its own and reads or plants the journal file there
// directly, so it can compare what open_journal returns with what it leaves on disk. Opening has
// effects: it can rewrite the file, set it aside or mark the folder as sealed. The order of put()
// and open() therefore decides what a test checks.
class Journal : public ::testing::Test {
 public:
  std::string data() const { return dir_.str(); }
  std::string file() const { return (dir_ / bridge::kJournalName).string(); }
  std::string text() const { return support::read_file(file()); }
  void put(const std::string& content) const { dir_.write(bridge::kJournalName, content); }
  bridge::PremiereJournal open() const {
    auto j = bridge::open_journal(data());
    EXPECT_TRUE(j.ok()) << j.error().text;
    return std::move(*j);
  }
  // An unsealed line with its newline; journal_line_text gives none, so callers add it.
  static std::string plain(const std::string& key, const std::string& state) {
    return core::compact({{"answer", nullptr}, {"op", key}, {"state", state}}) + "\n";
  }
  std::size_t kept_aside() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().find(".unreadable-") != std::string::npos) ++n;
    return n;
  }
  // Counts newlines, so blank lines count and an unfinished last line does not.
  static std::size_t count_lines(const std::string& s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }

  support::ScopedTempDir dir_;
};

TEST(JournalKey, OperationKey) {
  // A fixed value catches a change in how the key is derived, which comparing two fresh keys would
  // miss.
  EXPECT_EQ(bridge::operation_key("abc", "open_project", core::Json::object()),
            "993f383e98b33bdc680e37188d3346d1");
  // The key depends on every part.
  EXPECT_NE(bridge::operation_key("abc", "open_project", {{"path", "/a"}}),
            bridge::operation_key("abc", "open_project", {{"path", "/b"}}));
  EXPECT_NE(bridge::operation_key("abd", "open_project", core::Json::object()),
            bridge::operation_key("abc", "open_project", core::Json::object()));
}

TEST_F(Journal, StartsEmptyAndKeepsAppendedLinesSealed) {
  auto j = open();
  EXPECT_TRUE(j.entries.empty());
  EXPECT_FALSE(fs::exists(file()));
  // The mark is set by opening alone, before there is a file, so plain lines that turn up later
  // cannot pass as older than the sealing.
  EXPECT_TRUE(atrest::is_sealed(data(), "premiere-journal"));
  ASSERT_TRUE(bridge::append_journal_line(j, "k1", "started", nullptr).ok());
  ASSERT_TRUE(bridge::append_journal_line(j, "k1", "done", {{"text", "ok"}}).ok());
  ASSERT_TRUE(bridge::append_journal_line(j, "k2", "failed", "no").ok());
  EXPECT_EQ(text().rfind("s1:", 0), 0u);
  EXPECT_EQ(text().find("\"op\""), std::string::npos);  // sealed, not readable

  auto again = open();
  // Three lines make two entries: the later "done" line of k1 replaces its "started" line.
  ASSERT_EQ(again.entries.size(), 2u);
  EXPECT_EQ(again.entries["k1"].state, "done");
  EXPECT_EQ(core::compact(again.entries["k1"].answer), R"({"text":"ok"})");
  EXPECT_EQ(again.entries["k2"].answer, "no");
  EXPECT_EQ(count_lines(text()), 3u);  // clean: not rewritten
}

TEST_F(Journal, AppendFailureLeavesMemoryUnchanged) {
  auto j = open();
  dir_.mkdir(bridge::kJournalName);  // a folder where the file belongs
  EXPECT_FALSE(bridge::append_journal_line(j, "k", "started", nullptr).ok());
  // An entry enters memory only once its line is written, so memory never knows a step that the
  // file lacks.
  EXPECT_TRUE(j.entries.empty());
}

TEST_F(Journal, PlainLinesBeforeSealingAreTrustedAndRewritten) {
  // Written before any open(), so the folder is not sealed yet. Of the five lines, the non-JSON
  // one, the blank one and the one whose op is a number are skipped, which leaves a and b.
  put(plain("a", "started") + "not json\n\n" + "{\"op\":1,\"state\":\"done\"}\n" + plain("b", "done"));
  auto j = open();
  EXPECT_EQ(j.entries.size(), 2u);
  EXPECT_EQ(j.entries["a"].state, "started");
  EXPECT_EQ(kept_aside(), 0u);
  EXPECT_EQ(count_lines(text()), 2u);
  EXPECT_EQ(text().rfind("s1:", 0), 0u);
  EXPECT_EQ(open().entries.size(), 2u);
}

TEST_F(Journal, UntrustedJournalsAreKeptAside) {
  struct Case {
    const char* name;
    // Built only when called, because sealed lines need a journal opened in the folder as the loop
    // has just prepared it.
    std::function<std::string(Journal&)> content;
  };
  const Case cases[] = {
      {"plain lines once sealed", [](Journal&) { return plain("a", "done"); }},
      {"a damaged line in the middle",
       [](Journal& t) {
         // A complete line follows the damaged one, so this cannot be a write that was cut off,
         // and the whole journal is refused.
         auto j = t.open();
         return bridge::journal_line_text(j, "a", "done", nullptr) + "\ns1:AAAA\n" +
                bridge::journal_line_text(j, "b", "done", nullptr) + "\n";
       }},
      {"sealed and plain lines mixed",
       [](Journal& t) { return bridge::journal_line_text(t.open(), "a", "done", nullptr) + "\n" + plain("b", "done"); }},
      {"text that is not UTF-8", [](Journal&) { return plain("a", "done") + "\xff\xfe\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes what the previous case set aside, so the count of 1 below belongs to this case.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    open();  // the journal counts as sealed from now on
    put(c.content(*this));
    auto j = open();
    EXPECT_TRUE(j.entries.empty());
    EXPECT_EQ(kept_aside(), 1u);
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(bridge::append_journal_line(j, "c", "started", nullptr).ok());
  }
}

TEST_F(Journal, ATornLastLineIsDropped) {
  auto j = open();
  std::string good = bridge::journal_line_text(j, "a", "done", nullptr) + "\n";
  std::string torn = bridge::journal_line_text(j, "b", "started", nullptr);
  // Half a line without a newline, as an interrupted append would leave it.
  put(good + torn.substr(0, torn.size() / 2));
  auto again = open();
  EXPECT_EQ(again.entries.size(), 1u);
  EXPECT_EQ(again.entries.count("a"), 1u);
  EXPECT_EQ(kept_aside(), 0u);
  // The torn rest must be gone from the file too, or the next append would be joined to it.
  EXPECT_EQ(count_lines(text()), 1u);
  EXPECT_EQ(text().back(), '\n');
}

TEST_F(Journal, CompactionKeepsTheLastKeys) {
  auto j = open();
  // 4000 lines (blank lines count) stay as they are; 4001 are rewritten.
  std::string lines = bridge::journal_line_text(j, "a", "done", nullptr) + "\n" + std::string(3999, '\n');
  put(lines);
  EXPECT_EQ(open().entries.size(), 1u);
  EXPECT_EQ(text(), lines);
  put(lines + "\n");
  EXPECT_EQ(open().entries.size(), 1u);
  EXPECT_EQ(count_lines(text()), 1u);

  // 2100 keys, each started and then done: the last 2000 in order of first
  // appearance, each one "done" line.
  std::string big;
  // 4200 lines, which is over the limit of 4000 and so forces the rewrite.
  for (int i = 0; i < 2100; ++i) {
    big += bridge::journal_line_text(j, "k" + std::to_string(i), "started", nullptr) + "\n";
    big += bridge::journal_line_text(j, "k" + std::to_string(i), "done", i) + "\n";
  }
  put(big);
  auto compacted = open();
  EXPECT_EQ(compacted.entries.size(), 2000u);
  // 2100 keys less 2000 drops the first 100, k0 to k99, so k100 is the oldest one left.
  EXPECT_EQ(compacted.entries.count("k99"), 0u);
  EXPECT_EQ(compacted.entries["k100"].state, "done");
  EXPECT_EQ(compacted.entries["k2099"].answer, 2099);
  EXPECT_EQ(count_lines(text()), 2000u);
}

}  // namespace

namespace {
// Opens the journal on another thread; a FIFO that holds it is released so
// the test ends either way.
bool opens_without_waiting(const Journal& t) {
  auto pending = std::async(std::launch::async, [&t] { return bridge::open_journal(t.data()).ok(); });
  // True says only that the call returned; whether it succeeded is checked by the caller's own
  // open().
  if (pending.wait_for(std::chrono::minutes(2)) == std::future_status::ready) return true;
  // Without this release the wait below, and the future's destructor as well, would block forever
  // on a FIFO that has no writer.
  core::Fd(::open(t.file().c_str(), O_RDWR | O_NONBLOCK)).reset();  // a writer came and went: the read ends
  pending.wait();
  return false;
}
}  // namespace

TEST_F(Journal, ALinkOrFifoInItsPlaceIsKeptAsideAndNeverWrittenThrough) {
  const std::string outside = (dir_ / "outside.txt").string();
  struct Case {
    const char* name;
    // Returns void because ASSERT_EQ, used in the FIFO case, needs that.
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to another file", [&] { fs::create_symlink(outside, file()); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"a link under the rewrite's name", [&] {
         put(plain("a", "done"));  // plain lines of a fresh data folder are rewritten
         fs::create_symlink(outside, file() + ".new");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself, not its target. The third case also needs the fresh folder, since
    // plain lines in a sealed one would be set aside and never reach the rewrite.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    dir_.write("outside.txt", "");
    c.plant();
    ASSERT_TRUE(opens_without_waiting(*this));
    auto j = open();
    ASSERT_TRUE(bridge::append_journal_line(j, "c", "started", nullptr).ok());
    EXPECT_EQ(support::read_file(outside), "");
    // Checked separately because is_regular_file follows links and would accept a link to
    // outside.txt.
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_TRUE(fs::is_regular_file(file()));
  }
}
