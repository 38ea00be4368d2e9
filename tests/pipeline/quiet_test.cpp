// The service states and the stop/pause gate with its readers.
#include "pipeline/quiet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace {

using quiet::ServiceState;

// The gate and the service state live outside the fixture and are shared by the whole process, so
// they are reset on both sides of each test. Without that, a stop or pause left set by one test
// would fail the reads of the next.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override { quiet::reset_for_test(); }
  void TearDown() override { quiet::reset_for_test(); }
};

TEST_F(Gate, FinalStatesStayUnlessStoredOutright) {
  const ServiceState all[] = {ServiceState::kConnecting, ServiceState::kOnline,
                              ServiceState::kOffline,    ServiceState::kSwitchedOff,
                              ServiceState::kStopping,   ServiceState::kProgramRefused};
  for (auto from : all) {
    SCOPED_TRACE(quiet::state_name(from));
    quiet::set_state(from);
    bool final_state = from == ServiceState::kSwitchedOff || from == ServiceState::kStopping ||
                       from == ServiceState::kProgramRefused;
    // The return value says whether the new state was stored. Starting from offline it is still
    // true, although the state looks the same afterwards.
    EXPECT_EQ(quiet::set_state_unless_final(ServiceState::kOffline), !final_state);
    EXPECT_EQ(quiet::state(), final_state ? from : ServiceState::kOffline);
  }
  // The re-check after the refused wait stores online over program_refused.
  quiet::set_state(ServiceState::kProgramRefused);
  quiet::set_state(ServiceState::kOnline);
  EXPECT_EQ(quiet::state(), ServiceState::kOnline);
  EXPECT_EQ(quiet::state_name(ServiceState::kProgramRefused), "program_refused");
}

TEST_F(Gate, PausedTextWinsOverStopped) {
  EXPECT_FALSE(quiet::gate_text());
  quiet::set_stopped();
  EXPECT_EQ(quiet::gate_text(), quiet::kStoppedText);
  // Stop and pause are held separately. Pausing hides the stopped text, and clearing the stop
  // further down leaves the pause in force.
  quiet::set_paused();
  EXPECT_EQ(quiet::gate_text(), quiet::kPausedText);
  quiet::clear_stopped();
  EXPECT_EQ(quiet::gate_text(), quiet::kPausedText);
}

// A source that hands out scripted chunks; an int entry is an errno failure.
struct Script {
  std::deque<std::variant<std::string, int>> steps;
  int reads = 0;
  // The returned function keeps a pointer to this Script, so the Script must outlive the reader
  // built on it.
  quiet::ByteSource source() {
    return [this](std::span<std::uint8_t> buf) -> core::Result<std::size_t> {
      ++reads;
      // Zero bytes is how a source reports its end, so a script that has run out reads as a
      // finished stream and not as a failure.
      if (steps.empty()) return std::size_t(0);
      auto step = steps.front();
      steps.pop_front();
      if (auto* err = std::get_if<int>(&step)) return core::sys_fail(quiet::kIoError, "read", *err);
      auto& s = std::get<std::string>(step);
      std::size_t n = std::min(s.size(), buf.size());
      std::copy_n(s.data(), n, buf.data());
      // What does not fit goes back to the front, so no bytes are lost or reordered: "xyz" read
      // into two bytes gives "xy" and leaves "z" as the next step.
      if (n < s.size()) steps.push_front(s.substr(n));
      return n;
    };
  }
};

TEST_F(Gate, EveryReadChecksTheGateFirst) {
  Script script{{std::string("abc"), std::string("def")}};
  auto reader = quiet::GatedReader::boxed(script.source());
  std::uint8_t buf[3];
  auto first = reader.read(buf);
  ASSERT_TRUE(first.ok());
  quiet::set_stopped();  // the server refuses the program mid-transfer
  auto second = reader.read(buf);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().reason, quiet::kGated);
  EXPECT_EQ(second.error().text, quiet::kStoppedText);
  EXPECT_EQ(script.reads, 1) << "the source must not be read once the gate is shut";
  quiet::set_paused();
  std::string text;
  // The stop is still set here, so the pause text shows that the composite read asks the same gate
  // with the same precedence.
  auto all = reader.read_to_string(text);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().text, quiet::kPausedText);
}

TEST_F(Gate, CompositeReads) {
  {
    SCOPED_TRACE("exact read retries a read cut off by a signal");
    // Four bytes take three source reads: the interrupted one, then "ab", then "cd". A short read
    // must continue where the last one ended.
    Script script{{EINTR, std::string("ab"), std::string("cd")}};
    auto reader = quiet::GatedReader::boxed(script.source());
    std::uint8_t buf[4];
    ASSERT_TRUE(reader.read_exact(buf).ok());
    EXPECT_EQ(std::string(buf, buf + 4), "abcd");
  }
  {
    SCOPED_TRACE("exact read that meets the end fails");
    // Two of the four bytes arrive, then the script reports its end.
    Script script{{std::string("ab")}};
    auto reader = quiet::GatedReader::boxed(script.source());
    std::uint8_t buf[4];
    EXPECT_FALSE(reader.read_exact(buf).ok());
  }
  {
    SCOPED_TRACE("other errors end the read");
    Script script{{std::string("ab"), EIO}};
    auto reader = quiet::GatedReader::boxed(script.source());
    std::vector<std::uint8_t> out;
    auto r = reader.read_to_end(out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().sys_errno, EIO);
  }
  {
    SCOPED_TRACE("text that is not UTF-8 leaves the target as it was");
    // The byte 0xff cannot occur in UTF-8. The valid "ok " before it must not reach the target
    // either.
    Script script{{std::string("ok \xff")}};
    auto reader = quiet::GatedReader::boxed(script.source());
    std::string text = "kept";
    EXPECT_FALSE(reader.read_to_string(text).ok());
    EXPECT_EQ(text, "kept");
  }
  {
    SCOPED_TRACE("vectored read fills the first buffer that is not empty");
    Script script{{std::string("xyz")}};
    auto reader = quiet::GatedReader::boxed(script.source());
    std::uint8_t a[2];
    // Reading into the empty first entry would return 0 and look like the end of the stream.
    struct iovec v[] = {{nullptr, 0}, {a, sizeof a}};
    auto r = reader.read_vectored(v);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(std::string(a, a + 2), "xy");
  }
}

TEST_F(Gate, FileReaderReadsTheDescriptorUntilTheGateShuts) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "hello", 5), 5);
  ::close(p[1]);
  // The write end is already closed, which lets the read see the end after "hello"; with it open,
  // read_to_string would block.
  auto reader = quiet::GatedReader::file(p[0]);
  std::string text;
  auto r = reader.read_to_string(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(text, "hello");
  quiet::set_paused();
  std::uint8_t b[1];
  // The pipe is at its end, so an ungated read would succeed with zero bytes. The failure can only
  // come from the gate.
  auto gated = quiet::gated_fd_read(reader, b);
  ASSERT_FALSE(gated.ok());
  EXPECT_EQ(gated.error().text, quiet::kPausedText);
  ::close(p[0]);
}

}  // namespace
