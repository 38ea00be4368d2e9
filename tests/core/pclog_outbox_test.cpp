// The outbox: the sent offset, compaction, batches for the sender, marking,
// and appends beside another logger of the same folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "core/pclog.h"
#include "pclog_testkit.h"
#include "support/tempdir.h"

namespace {

using namespace pclogtest;
namespace fs = std::filesystem;

TEST(PcLogOutbox, ReadSentOffset) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"blanks and a newline", " 42 \n", 42},
      {"plus sign", "+7", 7},
      {"minus one", "-1", 0},
      {"letters", "4a", 0},
      {"lone sign", "+", 0},
      {"largest", "18446744073709551615", 18446744073709551615ull},
      {"overflow", "18446744073709551616", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedTempDir dir;
    if (c.content) dir.write("outbox.sent", *c.content);
    EXPECT_EQ(pclog::read_sent_offset(dir.str()), c.want);
  }
}

// 21 MiB of numbered 101-byte lines.
std::string big_outbox() {
  std::string out;
  out.reserve(22'100'000);
  for (int i = 0; out.size() < 21u * 1024 * 1024; ++i) {
    std::string n = std::to_string(i);
    out += '"' + std::string(98 - n.size(), 'r') + n + "\"\n";
  }
  return out;
}

TEST(PcLogOutbox, CompactionKeepsTheNewestWholeLinesNeverWhatWasSent) {
  TestKey key = make_key();
  const std::string fixture = big_outbox();
  const std::uint64_t L = 101;
  struct Case {
    const char* name;
    std::uint64_t sent;
  };
  const Case cases[] = {{"nothing sent: the last 15 MiB", 0},
                        {"sent up to 20 MiB: only what follows", 20ull * 1024 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedTempDir dir;
    dir.write("logs/outbox.jsonl", fixture);
    dir.write("logs/outbox.sent", std::to_string(c.sent));
    TestLogger t(dir, key, /*send=*/true);
    t.info("the entry that passes 20 MiB");

    std::string after = support::read_file(t.outbox());
    std::uint64_t size = fixture.size() + (after.size() - after.rfind('\n', after.size() - 2) - 1);
    std::uint64_t start = std::max<std::uint64_t>(size - 15ull * 1024 * 1024, c.sent);
    std::uint64_t first_whole = (start + L - 1) / L * L;  // next line start at or after
    ASSERT_LE(after.size(), 15u * 1024 * 1024);
    std::string kept = fixture.substr(first_whole);
    ASSERT_EQ(after.compare(0, kept.size(), kept), 0);
    auto records = opened_outbox(key, t.outbox());
    EXPECT_EQ(records.back()["line"], "the entry that passes 20 MiB");
    EXPECT_EQ(dir.read("logs/outbox.sent"), "0");
    EXPECT_FALSE(fs::exists(dir / "logs/outbox.jsonl.part"));
  }
}

TEST(PcLogOutbox, BatchesTakeWholeLinesAndSkipWhatIsNotARecord) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  TestLogger t(dir, key, true);
  dir.write("logs/outbox.jsonl",
            "\"cvlog1.a\"\n {\"line\":\"plain\"} \n[1]\nnot json\n\"cvlog1.b\"\n\"cvlog1.c\"");
  auto b = pclog::read_outbox_batch(*t.logger);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body(), R"({"lines":[{"line":"plain"}],"sealed":["cvlog1.a","cvlog1.b"]})");
  const std::uint64_t before_tail = support::read_file(t.outbox()).rfind('\n') + 1;
  EXPECT_EQ(b->new_offset, before_tail);
  pclog::mark_sent(*t.logger, b->stamp, b->new_offset);
  EXPECT_EQ(pclog::read_sent_offset(t.logs()), before_tail);
  EXPECT_FALSE(pclog::read_outbox_batch(*t.logger));  // only an unterminated rest

  // Once the rest is whole, marking the end removes the outbox.
  std::string all = support::read_file(t.outbox()) + "\n";
  dir.write("logs/outbox.jsonl", all);
  b = pclog::read_outbox_batch(*t.logger);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body(), R"({"lines":[],"sealed":["cvlog1.c"]})");
  EXPECT_EQ(b->new_offset, all.size());
  pclog::mark_sent(*t.logger, b->stamp, b->new_offset);
  EXPECT_FALSE(fs::exists(t.outbox()));
  EXPECT_EQ(dir.read("logs/outbox.sent"), "0");
  EXPECT_FALSE(pclog::read_outbox_batch(*t.logger));
}

TEST(PcLogOutbox, BatchLimits) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  TestLogger t(dir, key, true);
  std::string many;
  for (int i = 0; i < 12'000; ++i) many += "\"cvlog1." + std::to_string(i) + "\"\n";
  dir.write("logs/outbox.jsonl", many);
  std::vector<std::size_t> sizes;
  while (auto b = pclog::read_outbox_batch(*t.logger)) {
    sizes.push_back(b->sealed.size());
    pclog::mark_sent(*t.logger, b->stamp, b->new_offset);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000, 2000}));
  EXPECT_FALSE(fs::exists(t.outbox()));

  // A line longer than a batch is passed over in 1 MiB steps.
  dir.write("logs/outbox.jsonl", "\"" + std::string(1'500'000, 'x') + "\"\n\"cvlog1.after\"\n");
  auto b = pclog::read_outbox_batch(*t.logger);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->nothing_to_post());
  EXPECT_EQ(b->body(), R"({"lines":[]})");
  EXPECT_EQ(b->new_offset, 1'048'576u);
  pclog::mark_sent(*t.logger, b->stamp, b->new_offset);
  b = pclog::read_outbox_batch(*t.logger);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->sealed, std::vector<std::string>{"cvlog1.after"});
}

TEST(PcLogOutbox, MarksForAnotherOutboxFileAreIgnored) {
  TestKey key = make_key();
  {
    SCOPED_TRACE("the outbox was removed and begun again since the batch");
    support::ScopedTempDir dir;
    TestLogger t(dir, key, true);
    t.info("one");
    auto b = pclog::read_outbox_batch(*t.logger);
    ASSERT_TRUE(b);
    pclog::mark_sent(*t.logger, b->stamp, b->new_offset);  // all sent: removed
    ASSERT_FALSE(fs::exists(t.outbox()));
    t.info("two, longer than the first so that a late mark would fall inside it");
    pclog::mark_sent(*t.logger, b->stamp, b->new_offset);  // late repeat of the old mark
    EXPECT_EQ(pclog::read_sent_offset(t.logs()), 0u);
    EXPECT_EQ(opened_outbox(key, t.outbox()).size(), 1u);
  }
  {
    SCOPED_TRACE("another process put a new file in its place");
    support::ScopedTempDir dir;
    TestLogger t(dir, key, true);
    t.info("one");
    t.info("two");
    auto b = pclog::read_outbox_batch(*t.logger);
    ASSERT_TRUE(b);
    std::string content = support::read_file(t.outbox());
    dir.write("logs/replacement", content + content);
    fs::rename(dir / "logs/replacement", t.outbox());
    pclog::mark_sent(*t.logger, b->stamp, b->new_offset);
    EXPECT_EQ(pclog::read_sent_offset(t.logs()), 0u);
  }
}

// Two loggers of one folder share no lock and no cache, like a verb beside
// the running service. One of them compacts while the other appends; the
// advisory lock on the outbox keeps every record.
TEST(PcLogOutbox, AppendsBesideACompactionAreKept) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  std::string fill;
  while (fill.size() < 20u * 1024 * 1024 - 2000) fill += "\"" + std::string(200, 'f') + "\"\n";
  dir.write("logs/outbox.jsonl", fill);
  TestLogger a(dir, key, true), b(dir, key, true);
  auto run = [](TestLogger& t, const char* tag) {
    for (int i = 0; i < 150; ++i) t.info(std::string(tag) + std::to_string(i));
  };
  std::thread ta(run, std::ref(a), "a-"), tb(run, std::ref(b), "b-");
  ta.join();
  tb.join();
  ASSERT_LT(fs::file_size(a.outbox()), 16u * 1024 * 1024);  // it was compacted
  std::set<std::string> seen;
  for (const auto& r : opened_outbox(key, a.outbox())) {
    if (r.is_object()) seen.insert(r["line"].get<std::string>());
  }
  EXPECT_EQ(seen.size(), 300u);
}

}  // namespace
