#pragma once
// What the PC log tests share: a key pair of their own to open sealed lines
// with (the program's built-in key has no private half here), readers of
// helper.log and the outbox, fixed random bytes and a clock that moves only
// when told.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/pclog.h"
#include "platform/platform.h"
#include "support/tempdir.h"

namespace pclogtest {

struct TestKey {
  core::Secret secret;
  std::string public_text;  // 43 characters of base64url
  crypto::PublicKey public_key;
};

inline TestKey make_key() {
  TestKey k;
  k.secret = crypto::random_secret(32);
  k.public_key = *crypto::x25519_public(k.secret.bytes());
  k.public_text = crypto::base64url_encode(k.public_key);
  return k;
}

inline std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Opens a "cvlog1." line the way the service does; nothing when it does not
// open.
inline std::optional<std::string> open_line(const TestKey& key, std::string_view line) {
  if (line.substr(0, 7) != "cvlog1.") return std::nullopt;
  auto parts = split(line.substr(7), '.');
  if (parts.size() != 3) return std::nullopt;
  auto eph = crypto::base64url_decode(parts[0]);
  auto nonce = crypto::base64url_decode(parts[1]);
  auto box = crypto::base64url_decode(parts[2]);
  if (!eph || !nonce || !box || eph->size() != 32) return std::nullopt;
  auto shared = crypto::x25519_shared(key.secret.bytes(), *eph);
  if (!shared) return std::nullopt;
  std::vector<std::uint8_t> salt(*eph);
  salt.insert(salt.end(), key.public_key.begin(), key.public_key.end());
  auto label = crypto::view(pclog::kSealLabel);
  auto k = crypto::hkdf_sha256(salt, shared->bytes(), label, 32);
  if (!k) return std::nullopt;
  auto plain = crypto::aead_open(k->bytes(), *nonce, label, *box);
  if (!plain) return std::nullopt;
  return crypto::to_string(*plain);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The opened lines of helper.log ("<time> <source> <level> <text>").
inline std::vector<std::string> opened_helper_log(const TestKey& key, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(support::read_file(path))) {
    auto o = open_line(key, l);
    out.push_back(o ? *o : "<does not open: " + l + ">");
  }
  return out;
}

// The opened records of an outbox (each line a JSON string).
inline std::vector<core::Json> opened_outbox(const TestKey& key, const std::string& path) {
  std::vector<core::Json> out;
  for (const auto& l : lines_of(support::read_file(path))) {
    auto s = core::parse_json(l);
    std::optional<std::string> o;
    if (s && s->is_string()) o = open_line(key, s->get<std::string>());
    auto rec = o ? core::parse_json(*o) : core::parse_json("null");
    out.push_back(rec ? *rec : core::Json());
  }
  return out;
}

// Gives the bytes it was given, in order, then zeros.
class FixedRandom final : public platform::Random {
 public:
  explicit FixedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = at_ < bytes_.size() ? bytes_[at_++] : 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

class FakeClock final : public platform::Clock {
 public:
  std::int64_t wall = 1'716'447'849'031;  // 2024-05-23T07:04:09.031Z
  std::chrono::nanoseconds mono{1'000'000'000};
  std::int64_t wall_ms() override { return wall; }
  std::chrono::nanoseconds monotonic() override { return mono; }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    mono += d;
    return true;
  }
};

// A logger of its own in `dir`, sealed to `key`, with a switch the test sets.
struct TestLogger {
  TestLogger(const support::ScopedTempDir& dir, const TestKey& key, bool send = false,
             std::vector<std::string> homes = {"/home/tester"})
      : send_on(std::make_shared<bool>(send)) {
    pclog::LoggerOptions o;
    o.data_folder = dir.str();
    o.log_key = key.public_text;
    auto flag = send_on;
    o.send_switch = [flag] { return *flag; };
    o.clock = &clock;
    o.home_folders = std::move(homes);
    logger = pclog::new_logger(o);
  }
  std::string logs() const { return pclog::logs_folder(*logger); }
  std::string helper_log() const { return logs() + "/helper.log"; }
  std::string outbox() const { return logs() + "/outbox.jsonl"; }
  void info(std::string_view text) { pclog::log(*logger, clock.wall, "helper", "info", text); }

  FakeClock clock;
  std::shared_ptr<bool> send_on;
  std::shared_ptr<pclog::PcLogger> logger;
};

// Runs `body` in a forked child (for the process-wide logger and the crash
// hook, which a test must not leave behind) and answers its exit code and
// what it wrote to standard error. The child ends with _exit.
struct ChildRun {
  int exit_code = -1;
  std::string err;
};
inline ChildRun run_in_child(const std::function<int()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::_exit(body());
  }
  ::close(fds[1]);
  ChildRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
// Exit code of a child that found the process-wide logger already made by
// an earlier test of this process.
inline constexpr int kChildSkipped = 77;

}  // namespace pclogtest
