// `signin`, `account`, `signout` and then `run`, as the panel runs them: the
// real program against the stand-in server in a fresh home folder, with the
// browser's callback sent to the program's own listener.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "core/json.h"
#include "core/textfmt.h"
#include "platform/spawn.h"
#include "support/program.h"
#include "support/rawhttp.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The second display has no resolution, so the report is expected to hold one screen, 2560 by
// 1440. The shared memory "1.5 GB" becomes 1.5 * 1024 * 1024 * 1024 = 1610612736 bytes in the same
// report.
constexpr const char* kProfiler = R"(#!/bin/sh
echo '{"SPDisplaysDataType":[{"sppci_model":"Apple M2 Max","spdisplays_vram_shared":"1.5 GB",
 "spdisplays_ndrvs":[{"_spdisplays_resolution":"2560 x 1440 Retina"},{"_name":"no resolution"}]}]}'
)";
// The quoted identifier comes back twice in the start request: unchanged as "machine", and as the
// hex SHA-256 of its text as "fingerprint".
constexpr const char* kIoreg = R"(#!/bin/sh
echo '+-o J413AP  <class IOPlatformExpertDevice>'
echo '    "IOPlatformUUID" = "ABCD-1234-EF"'
)";
// The raw string keeps each \n as two characters, which the shell's printf turns into line feeds.
// A true SolidState is what makes the drive's type "SSD".
constexpr const char* kDiskutil = R"(#!/bin/sh
printf '<dict>\n<key>SolidState</key>\n  <true/>\n</dict>\n'
)";

// A fresh home folder with the Mac's three tools faked.
class Home {
 public:
  // The tools are scripts, so each needs the execute bit before the program can start it.
  Home() {
    for (auto [name, text] : {std::pair{"system_profiler", kProfiler}, {"ioreg", kIoreg}, {"diskutil", kDiskutil}}) {
      auto p = dir_.write(std::string("tools/") + name, text);
      fs::permissions(p, fs::perms::owner_all);
    }
  }
  // An empty optional means the variable must be absent, not set to an empty text. With both
  // folder variables absent the program falls back to paths under HOME, which is why HOME points
  // inside the temporary folder.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", (dir_ / "home").string()},
            {"CORVANE_DATA_DIR", std::nullopt},
            {"CORVANE_CONFIG_DIR", std::nullopt},
            {"COMPUTERNAME", "Edit Bay 2"},
            {"CORVANE_TEST_TOOLS_DIR", (dir_ / "tools").string()}};
  }
  // Starts from the test's own environment and applies env() to it, because a ChildPlan takes the
  // finished list of "NAME=value" entries rather than a map of changes.
  std::vector<std::string> env_list() const {
    auto list = platform::current_environment();
    for (const auto& [k, v] : env()) {
      if (v) {
        list = platform::with_variable(list, k, *v);
      } else {
        // The "=" belongs to the prefix: without it, removing one name would also remove longer
        // names that begin with it.
        std::erase_if(list, [&](const std::string& e) { return e.starts_with(k + "="); });
      }
    }
    return list;
  }
  support::ProgramRun run(std::vector<std::string> args) const {
    support::ProgramOptions o;
    o.env = env();
    return support::run_helper(args, o);
  }
  const support::ScopedTempDir& dir() const { return dir_; }

 private:
  support::ScopedTempDir dir_;
};

// A program started in the background with its standard output read line by line.
class Running {
 public:
  // Throws when the program does not start, since a constructor cannot use the ASSERT macros. Only
  // standard output is set to a pipe here, which line() then reads.
  Running(const Home& home, std::vector<std::string> args) {
    platform::ChildPlan plan;
    plan.program = support::program_path();
    plan.args = std::move(args);
    plan.env = home.env_list();
    plan.stdout_mode = platform::Stream::kPipe;
    auto child = support::start_tied(plan);
    if (!child) throw std::runtime_error(child.error().text);
    child_ = std::move(*child);
  }
  // The next line (without its line feed); "" when none came within two minutes.
  std::string line() {
    // One deadline covers the whole call, so output that trickles in without a line feed cannot
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (buf_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the loop's condition, and the deadline check
      // then decides whether to wait again.
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char b[4096];
      ssize_t got = ::read(p.fd, b, sizeof b);
      // End of output or a read error gives "" as well; text that came without a line feed stays
      // in buf_.
      if (got <= 0) return "";
      buf_.append(b, std::size_t(got));
    }
    std::string l = buf_.substr(0, buf_.find('\n'));
    // One read may bring several lines. Only the first and its line feed are taken, so the next
    // call can answer from buf_ without touching the pipe.
    buf_.erase(0, l.size() + 1);
    return l;
  }
  platform::Child& child() { return child_; }

 private:
  platform::Child child_;
  std::string buf_;
};

// Gives the logged requests for exactly this path, in the order of the server's log; an empty
// array when there were none.
core::Json requests_of(support::StandIn& server, std::string_view path) {
  core::Json out = core::Json::array();
  // The log is held in a named value because the loop walks a reference into it.
  const core::Json log = server.log();
  for (const auto& r : log["requests"])
    if (r["path"] == path) out.push_back(r);
  return out;
}

TEST(SignInVerbs, SignInThenRunOnAFreshHome) {
  // This token is what the `run` step further down must present as "Bearer tok-fresh", which shows
  // that sign-in stored it.
  support::StandIn server("tok-fresh");
  Home home;
  const fs::path status = home.dir() / "panel/status.json";
  fs::create_directories(status.parent_path());
  Running signin(home, {"signin", "--server", server.url(), "--status-file", status.string()});

  // Reading this line also orders the test: the address holds the server's code, so the start
  // request has been answered and logged once the line is here.
  const std::string url_line = signin.line();
  const std::string url = server.url() + "/signin/code-1";
  EXPECT_EQ(url_line, core::compact(core::Json{{"url", url}}));

  // What the start told the server: the computer and its hardware report.
  auto starts = requests_of(server, "/v1/auth/sign-in/start");
  // Must stop the test on failure, because starts[0] is read next.
  ASSERT_EQ(starts.size(), 1u);
  auto start = core::Json::parse(starts[0]["body"].get<std::string>());
  EXPECT_EQ(start["device"], "Edit Bay 2");
  EXPECT_EQ(start["machine"], "ABCD-1234-EF");
  const core::Json& hw = start["hardware"];
  EXPECT_EQ(hw["gpus"], (core::Json::parse(R"([{"memory_bytes":1610612736,"name":"Apple M2 Max"}])")));
  EXPECT_EQ(hw["screens"], (core::Json::parse(R"([{"height":1440,"width":2560}])")));
  EXPECT_EQ(hw["footage_drives"].size(), 1u) << "no config.json: the support folder's drive alone";
  EXPECT_EQ(hw["footage_drives"][0]["type"], "SSD");
  EXPECT_EQ(hw["fingerprint"], textfmt::to_hex(crypto::sha256(crypto::view(std::string("ABCD-1234-EF")))));
  EXPECT_EQ(hw["corvane_version"], "0.5.9");
  // The program chose this port for its own listener and told the server; the test plays the
  // browser by connecting to it.
  const auto port = start["port"].get<std::uint16_t>();

  // The browser: first a request for another path, then the callback.
  auto other = support::raw_exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
  // The wrong path must be answered without ending the wait, or the callback below would find no
  // listener.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.header("Content-Length"), "0");
  EXPECT_EQ(other.body, "");
  const std::string proof = "Pr00f-of_the-browser-123";
  auto page = support::raw_exchange(port, "GET /corvane-signin?proof=" + proof + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Corvane is signing in this PC"), std::string::npos);
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  // The page came from the waiting loop, so the address line is in the
  // status file by now.
  EXPECT_EQ(support::read_file(status), url_line + "\n");
  // The temporary name replaces the extension: "status.json" is written by way of "status.part",
  // which must be gone afterwards.
  EXPECT_FALSE(fs::exists(home.dir() / "panel/status.part"));
  EXPECT_EQ(support::mode_of(status), 0600u);

  // Comes only after the server has accepted the proof, so it is read after the callback has been
  // sent.
  const std::string done_line = signin.line();
  EXPECT_EQ(done_line, R"({"email":"editor@example.test","name":"Test Editor","ok":true})");
  auto st = signin.child().wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 0);
  // The file gathers both lines in order; the second does not replace the first.
  EXPECT_EQ(support::read_file(status), url_line + "\n" + done_line + "\n");
  EXPECT_EQ(support::mode_of(status), 0600u);
  auto polls = requests_of(server, "/v1/auth/sign-in/poll");
  ASSERT_FALSE(polls.empty());
  // Polls sent before the callback may lack the proof, so the last one is checked.
  EXPECT_EQ(core::Json::parse(polls.back()["body"].get<std::string>())["proof"], proof);
  // No token exists yet while signing in, so the poll must carry no authorization.
  EXPECT_TRUE(polls.back()["authorization"].is_null());

  auto account = home.run({"account"});
  EXPECT_EQ(account.exit_code, 0);
  EXPECT_EQ(account.out, R"({"email":"editor@example.test","name":"Test Editor","signed_in":true})" "\n");

  // The service runs on what sign-in left: the token, the server, its key.
  {
    Running run(home, {"run"});
    EXPECT_EQ(run.line(), "ready");
    // Blocks until the server has seen one seal key or 120 seconds have passed. "ready" alone does
    // not show that the service reached the server.
    auto seal = server.post("wait", {{"seal_keys", 1}, {"timeout", 120}});
    ASSERT_FALSE(seal["timed_out"].get<bool>()) << "run did not check in";
    EXPECT_TRUE(seal["seal_keys"][0]["verified"].get<bool>());
    EXPECT_EQ(requests_of(server, "/v1/device/proof-key")[0]["authorization"], "Bearer tok-fresh");
    // The service runs until told to stop; exit code 0 shows that it handles SIGTERM instead of
    // being killed by it.
    run.child().signal(SIGTERM);
    auto ended = run.child().wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended->code, 0);
  }

  auto out = home.run({"signout"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "{\"ok\":true}\n");
  // Signing out must also tell the server, once, besides forgetting the account locally.
  EXPECT_EQ(requests_of(server, "/v1/auth/logout").size(), 1u);
  EXPECT_EQ(home.run({"account"}).out, "{\"signed_in\":false}\n");
}

TEST(SignInVerbs, LinesOfFailures) {
  support::StandIn server("tok-2");
  Home home;
  // No server: the address rule's failure, shown as a server error.
  const fs::path notes = home.dir() / "notes";
  // With no --server and nothing stored there is no address to use, so the command fails before
  // any sign-in can start.
  auto no_server = home.run({"signin", "--status-file", notes.string()});
  EXPECT_EQ(no_server.exit_code, 3);
  auto line = core::Json::parse(no_server.out);
  EXPECT_EQ(line["ok"], false);
  EXPECT_EQ(line["code"], "CV-1010");
  EXPECT_EQ(support::read_file(notes), no_server.out) << "the status file holds the line";
  // A name without an extension gets one added: "notes" is written by way of "notes.part".
  EXPECT_FALSE(fs::exists(home.dir() / "notes.part"));

  // A switched-off computer keeps its own code.
  server.post("fail", {{"path", "/v1/auth/sign-in/start"}, {"status", 403}, {"body", {{"detail", "CV-1007"}}}});
  // The server's refusal carries its own code in "detail", and that code must reach the output in
  // place of a general one.
  auto off = home.run({"signin", "--server", server.url()});
  EXPECT_EQ(off.exit_code, 3);
  EXPECT_EQ(core::Json::parse(off.out)["code"], "CV-1007");

  // account: never signed in asks nothing.
  server.post("reset", core::Json::object());
  // The reset above matters for the check on the request log: the refused start request would
  // otherwise still be in it.
  auto never = home.run({"account"});
  EXPECT_EQ(never.out, "{\"signed_in\":false}\n");
  EXPECT_EQ(never.exit_code, 0);
  EXPECT_TRUE(server.log()["requests"].empty());
  EXPECT_EQ(home.run({"signout"}).out, "{\"ok\":true}\n") << "nothing to remove is no failure";

  // A keystore that cannot be read or changed: a file where the service's
  // folder belongs.
  const fs::path secrets = home.dir() / "home/Library/Application Support/Corvane/Helper/secrets";
  // The helper takes a path relative to the temporary folder, hence fs::relative. A plain file at
  // this place makes every path below it unusable.
  home.dir().write(fs::relative(secrets / "Corvane_Helper", home.dir().path()).string(), "not a folder");
  auto unreadable = home.run({"account"});
  EXPECT_EQ(unreadable.out, "{\"signed_in\":false}\n");
  // `account` may treat an unreadable keystore as signed out, but `signout` must not claim success
  // when it could not remove what might be there.
  auto stuck = home.run({"signout"});
  EXPECT_EQ(stuck.exit_code, 3);
  auto stuck_line = core::Json::parse(stuck.out);
  EXPECT_EQ(stuck_line["ok"], false);
  EXPECT_EQ(stuck_line["code"], "CV-1011");
}

TEST(SignInVerbs, WhatLiesUnderTheStatusFilesTemporaryName) {
  // Something left under "<status>.part" is neither written through nor
  // waited on: a FIFO would hold the open for ever, a hard link would
  // overwrite another file, a link would keep the status file from being
  // written at all.
  Home home;
  // Target of both links below; its text is checked after each case to show that nothing was
  // written through them.
  const fs::path other = home.dir().write("other file", "keep me");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a hard link", [&](const fs::path& p) { fs::create_hard_link(other, p); }},
      {"a link", [&](const fs::path& p) { fs::create_symlink(other, p); }},
  };
  // No server is given in these runs. The command fails early, yet still has one line to put in
  // the status file, which is the part under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path status = home.dir() / "status.json";
    fs::remove(status);
    fs::remove(home.dir() / "status.part");
    c.plant(home.dir() / "status.part");
    support::ProgramOptions o;
    o.env = home.env();
    // Turns an open that hangs on the FIFO into a failed test rather than an endless one.
    o.timeout_seconds = 120;
    auto got = support::run_helper({"signin", "--status-file", status.string()}, o);
    EXPECT_EQ(got.exit_code, 3) << "no server: the address rule's failure";
    EXPECT_EQ(support::read_file(status), got.out);
    EXPECT_EQ(support::mode_of(status), 0600u);
    // symlink_status looks at the name itself, so a link left behind is noticed whatever it points
    // to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.dir() / "status.part")));
    EXPECT_EQ(support::read_file(other), "keep me");
  }
}

TEST(SignInVerbs, AccountLines) {
  support::StandIn server("tok-3");
  Home home;
  // Signed in as sign-in leaves it.
  Running signin(home, {"signin", "--server", server.url()});
  // Lets the server complete the sign-in without a browser callback, so this test needs neither
  // the port nor a proof.
  server.post("signin", {{"done_without_proof", true}});
  // The first line is the address, the second the result. line() gives "" on a timeout, so a stuck
  // sign-in stops the test here.
  ASSERT_FALSE(signin.line().empty());
  ASSERT_FALSE(signin.line().empty());
  ASSERT_TRUE(signin.child().wait().ok());

  struct Case {
    const char* name;
    core::Json fail;
    std::string line;
  };
  // Only a 403 counts as signed out, and only a known code adds an error and a message. A dropped
  // connection or a 500 keeps "signed_in" true with "offline", so an outage does not look like a
  // lost account.
  const Case cases[] = {
      {"switched off", {{"status", 403}, {"body", {{"code", "CV-1007"}}}},
       R"({"error":"CV-1007","message":"CV-1007: Can't reach Corvane right now","signed_in":false})"},
      {"another 403", {{"status", 403}, {"body", {{"code", "nope"}}}}, R"({"signed_in":false})"},
      {"offline", {{"close", true}}, R"({"email":null,"name":null,"offline":true,"signed_in":true})"},
      {"a refusal of the server", {{"status", 500}}, R"({"email":null,"name":null,"offline":true,"signed_in":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and the path common to the cases is added here.
    core::Json f = c.fail;
    f["path"] = "/v1/whoami";
    server.post("fail", f);
    auto got = home.run({"account"});
    // The exit code is 0 even when signed out or offline: the answer is in the line, not in the
    // code.
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.out, c.line + "\n");
  }
}

}  // namespace
