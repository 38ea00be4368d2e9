#include "core/pclogsend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

// A clock whose sleeps pass at once. It counts the sleeps that only follow
// a wake, so that a test tells a wake from the end of the cycle's wait.
class InstantClock final : public platform::Clock {
 public:
  std::int64_t wall_ms() override { return 1'700'000'000'000; }
  std::chrono::nanoseconds monotonic() override { return now_; }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token st) override {
    if (d == pclog::kPauseAfterWake) ++pauses_after_wake;
    now_ += d;
    return !st.stop_requested();
  }
  std::atomic<int> pauses_after_wake{0};

 private:
  std::chrono::nanoseconds now_{std::chrono::hours(10)};
};

class Sender : public ::testing::Test {
 protected:
  Sender() {
    auto secret = crypto::random_secret(32);
    pclog::LoggerOptions opts;
    opts.data_folder = dir_.str();
    opts.log_key = crypto::base64url_encode(*crypto::x25519_public(secret.bytes()));
    opts.send_switch = [] { return true; };
    logger_ = pclog::new_logger(opts);
    state_ = pclog::sender_state(server_.url() + "//", server_.token(), clock_);
    state_.send_switch = [this] { return switch_on_; };
    state_.paused = [this] { return paused_; };
  }
  std::string outbox_path() { return pclog::logs_folder(*logger_) + "/" + std::string(pclog::kOutbox); }
  // Outbox records written the way the logger writes them: one JSON string a line.
  void write_outbox(int records, std::string tail = "") {
    std::ofstream f(outbox_path(), std::ios::binary | std::ios::app);
    for (int i = 0; i < records; ++i) f << "\"cvlog1.r" << i << "\"\n";
    f << tail;
  }
  // Waits for `count` uploads for up to four minutes.
  bool uploads_arrive(int count) {
    return !server_.wait({{"path", "/v1/pclogs"}, {"count", count}}, 240)["timed_out"].get<bool>();
  }
  std::vector<core::Json> uploads() {
    std::vector<core::Json> out;
    const core::Json log = server_.log();
  for (const auto& r : log["requests"])
      if (r["path"] == "/v1/pclogs") out.push_back(core::Json::parse(r["body"].get<std::string>()));
    return out;
  }

  support::ScopedTempDir dir_;
  support::StandIn server_;
  InstantClock clock_;
  std::shared_ptr<pclog::PcLogger> logger_;
  pclog::SenderState state_;
  bool switch_on_ = true;
  bool paused_ = false;
};

TEST_F(Sender, SendsTheOutboxInBatchesOf5000) {
  EXPECT_EQ(state_.upload_url, server_.url() + "/v1/pclogs");
  write_outbox(12000);
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 3);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["sealed"].size(), 5000u);
  EXPECT_EQ(sent[1]["sealed"].size(), 5000u);
  EXPECT_EQ(sent[2]["sealed"].size(), 2000u);
  EXPECT_EQ(sent[0]["lines"], core::Json::array());
  EXPECT_EQ(sent[2]["sealed"][1999], "cvlog1.r11999");
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 0) << "nothing left";
  // Every request carried the device token and the client header.
  const core::Json log = server_.log();
  for (const auto& r : log["requests"]) {
    EXPECT_EQ(r["authorization"], "Bearer " + server_.token());
    EXPECT_TRUE(r["client_header"].get<std::string>().starts_with("0.5.9;mac;"));
  }
}

TEST_F(Sender, RefusedBatchesAreDroppedFailedOnesKept) {
  write_outbox(3);
  server_.post("fail", {{"path", "/v1/pclogs"}, {"status", 503}, {"count", 1}});
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 1);
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 1) << "a 503 leaves the batch for the next cycle";
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(uploads()[0], uploads()[1]);

  write_outbox(2);
  server_.post("fail", {{"path", "/v1/pclogs"}, {"status", 413}, {"count", 1}});
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 1);
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 0) << "a 413 drops the batch for good";
}

TEST_F(Sender, HoldsBackWhilePausedOrSwitchedOff) {
  write_outbox(4);
  paused_ = true;
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 0);
  paused_ = false;
  switch_on_ = false;
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 0);
  EXPECT_TRUE(uploads().empty());
  switch_on_ = true;
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 1) << "the records waited in the outbox";
  EXPECT_EQ(uploads()[0]["sealed"].size(), 4u);
}

TEST_F(Sender, AnUnfinishedLastLineWaits) {
  write_outbox(2, "\"cvlog1.half");
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 1);
  EXPECT_EQ(uploads()[0]["sealed"].size(), 2u);
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 0);
  std::ofstream(outbox_path(), std::ios::app) << "\"\n";
  EXPECT_EQ(pclog::send_batches(*logger_, state_), 1);
  EXPECT_EQ(uploads()[1]["sealed"][0], "cvlog1.half");
}

TEST_F(Sender, AnErrorEntryWakesTheSender) {
  // The first cycle sends what is there (written before the loop starts, so
  // that cycle cannot come first and find nothing); the loop then waits up to
  // a minute unless an error-level entry wakes it. The waits here have
  // minutes to spare: what tells the wake from the minute's end is the pause
  // that only a wake is followed by.
  pclog::log(*logger_, clock_.wall_ms(), "helper", "info", "started");
  std::jthread loop([&](std::stop_token st) { pclog::sender_loop(*logger_, state_, st); });
  ASSERT_TRUE(uploads_arrive(1));
  pclog::log(*logger_, clock_.wall_ms(), "helper", "error", "something broke");
  const bool second = uploads_arrive(2);
  loop.request_stop();
  loop.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(clock_.pauses_after_wake.load(), 1) << "the second upload waited for the end of the minute";
}

}  // namespace
