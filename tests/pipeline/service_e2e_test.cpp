// The real program's `run` against the stand-in server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/canonjson.h"
#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/textfmt.h"
#include "platform/spawn.h"
#include "support/peer.h"
#include "support/bridgekit.h"
#include "support/dlpeer.h"
#include "support/program.h"
#include "support/rawhttp.h"
#include "support/standin.h"
#include "support/tempdir.h"
#include "support/toolshim.h"
#include "support/updatekit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One computer: a home folder with its keystore and config folder, and a
// data folder whose helper.json points at the stand-in.
class Computer {
 public:
  explicit Computer(support::StandIn& server) {
    fs::create_directories(data());
    core::Json settings = {{"server", server.url()},
                           {"directory_key", crypto::base64url_encode(server.directory_key())}};
    dir_.write("data/helper.json", core::compact(settings));
  }
  // Adds members to helper.json.
  void add_settings(const core::Json& members) {
    // Reads, merges and writes back the whole file. update() replaces top-level members entirely,
    // so a "projects" passed here drops projects set before, while "server" and "directory_key"
    // stay unless they are named. The tests call this before they start the program.
    auto settings = core::Json::parse(support::read_file(dir_ / "data/helper.json"));
    settings.update(members);
    dir_.write("data/helper.json", core::compact(settings));
  }
  std::string home() const { return dir_.str(); }
  std::string data() const { return (dir_ / "data").string(); }
  std::string path(std::string_view rel) const { return (dir_ / "data" / rel).string(); }
  bool exists(std::string_view rel) const { return fs::exists(dir_ / "data" / rel); }
  // Starts from the test process's own environment, then points the home, support and config
  // folders into the temporary folder, which keeps the real user's keystore and settings out of
  // the run. extra_env is applied last, after these three.
  std::vector<std::string> env() const {
    auto env = platform::current_environment();
    env = platform::with_variable(env, "HOME", dir_.str());
    env = platform::with_variable(env, "CORVANE_DATA_DIR", (dir_ / "support").string());
    env = platform::with_variable(env, "CORVANE_CONFIG_DIR", (dir_ / "config").string());
    for (const auto& [name, value] : extra_env) env = platform::with_variable(env, name, value);
    return env;
  }
  // Registers projects in helper.json: {id: {"root", "read_roots"}}.
  void set_projects(const core::Json& projects) {
    // Replaces the "projects" member as a whole and keeps the other settings. Projects registered
    // earlier are gone unless they are passed again.
    auto settings = *core::parse_json(dir_.read("data/helper.json"));
    settings["projects"] = projects;
    dir_.write("data/helper.json", core::compact(settings));
  }
  // Read when env() is called, which happens in the Helper constructor, so entries added after the
  // program has started have no effect on it.
  std::map<std::string, std::string> extra_env;  // for the program's environment
  // The keystore lies under "support", the folder given as CORVANE_DATA_DIR, and not under the
  // "data" folder that is passed with --data.
  std::string keystore_entry(std::string_view name) const {
    return (dir_ / "support/Helper/secrets/Corvane_Helper" / name).string();
  }
  // Signs in the way sign-in leaves it: the device token in the keystore.
  void save_token(const std::string& token) {
    dir_.write("support/Helper/secrets/Corvane_Helper/device-token", token);
    // Sets the mode to exactly 0600, whatever the umask gave the new file.
    fs::permissions(keystore_entry("device-token"), fs::perms::owner_read | fs::perms::owner_write);
  }
  void remove_token() { fs::remove(keystore_entry("device-token")); }
  // Derives the public half from the seed that the program stored, so it can be called once a run
  // has made its key. The file holds base64url text, and the decoded seed must be 32 bytes long.
  crypto::PublicKey proof_public_key() const {
    auto seed = crypto::base64url_decode(support::read_file(keystore_entry("possession-key")));
    EXPECT_TRUE(seed && seed->size() == 32);
    return crypto::ed25519_from_seed(*seed)->public_key;
  }

 private:
  // The single root of all paths above: data, support and config are siblings in it, and the
  // folder itself serves as HOME.
  support::ScopedTempDir dir_;
};

// The program running `run` in the background.
class Helper {
 public:
  // Starts the program with all three streams piped. With token_stdin the token goes in as one
  // line on standard input; without it the program has to find a sign-in in the keystore, so
  // save_token must come first. Variables in `env` are applied after those of the computer. A
  // failed start throws, which ends the test before anything waits on a child that does not exist.
  Helper(const Computer& pc, bool token_stdin, const std::string& token = "test-token",
         const std::string& program = support::program_path(),
         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    platform::ChildPlan plan;
    plan.program = program;
    plan.args = {"run", "--data", pc.data()};
    if (token_stdin) plan.args.push_back("--token-stdin");
    plan.env = pc.env();
    for (const auto& [name, value] : env) plan.env = platform::with_variable(plan.env, name, value);
    plan.stdin_mode = platform::Stream::kPipe;
    plan.stdout_mode = platform::Stream::kPipe;
    plan.stderr_mode = platform::Stream::kPipe;
    auto child = support::start_tied(plan);  // dies with this test
    if (!child) throw std::runtime_error(child.error().text);
    child_ = std::move(*child);
    // The pipe is moved into a local owner, so the write end goes away with the constructor and
    // the program sees the token line followed by the end of input, not a stream that stays open.
    core::Fd in = std::move(child_.stdin_pipe());
    if (token_stdin) (void)!::write(in.get(), (token + "\n").data(), token.size() + 1);
  }
  // Reads standard output until `line` (with its line feed) has been printed.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds limit = 2min) {
    // One deadline covers the whole wait. Every poll gets just the time that is left, so a program
    // that keeps printing other lines cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches everything read so far, so a line that arrived during an earlier wait is found at
    // once. The line feed in the search keeps a half-received line from counting.
    while (out_.find(line + "\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides whether
      // to go on.
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t got = ::read(p.fd, buf, sizeof buf);
      // Zero bytes means the program has closed its output, so the line can no longer come;
      // answering now saves waiting out the limit.
      if (got <= 0) return false;
      out_.append(buf, std::size_t(got));
    }
    return true;
  }
  // Waits until the program has ended, at most `limit`; a program still
  // running then is killed, and the answer is none.
  std::optional<platform::ExitStatus> wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Two levels of result: the outer one is empty when the status could not be asked for, the
      // inner one while the program is still running.
      auto st = child_.try_wait();
      if (!st) return std::nullopt;
      if (*st) return *st;
      // Wake when standard output closes at the exit, or every 50 ms.
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        // Output is taken in while waiting, so the program cannot get stuck writing to a full
        // pipe, and the text stays available to wait_for_line.
        char buf[4096];
        ssize_t got = ::read(p.fd, buf, sizeof buf);
        if (got > 0) out_.append(buf, std::size_t(got));
        if (got == 0) {
          // End of file on standard output comes as the program exits, possibly a moment before
          // its status is ready, so a blocking wait collects the status here.
          auto st = child_.wait();
          return st ? std::optional(*st) : std::nullopt;
        }
      }
    }
    // The limit has passed. The wait after the kill reaps the child, and the caller gets no
    // status, which tells a forced end from a real one.
    child_.signal(SIGKILL);
    (void)child_.wait();
    return std::nullopt;
  }
  void signal(int sig) { child_.signal(sig); }
  // Blocks without a limit, so it suits tests where the program has already been given its reason
  // to end. If waiting fails, the answer is a default status.
  platform::ExitStatus wait() {
    auto st = child_.wait();
    return st ? *st : platform::ExitStatus{};
  }
  const std::string& out() const { return out_; }

 private:
  platform::Child child_;
  // Filled by both wait functions and not trimmed, so text read by one can be found by the other.
  std::string out_;
};

// Waits on the stand-in until it holds at least `n` results.
core::Json wait_results(support::StandIn& server, int n) {
  auto answer = server.wait({{"results", n}});
  // EXPECT, because an ASSERT cannot be used in a function that returns a value. After a timeout
  // the caller still gets the list, shorter than asked, so tests that index into it check the size
  // first where that matters.
  EXPECT_FALSE(answer["timed_out"].get<bool>()) << "the stand-in never got " << n << " results";
  return answer["results"];
}

// Steps are sealed to the key the Helper announced: wait for it first.
void wait_seal_keys(support::StandIn& server, int n) {
  auto answer = server.wait({{"seal_keys", n}});
  ASSERT_FALSE(answer["timed_out"].get<bool>()) << "the sealing key was never announced";
}

// Matches by prefix, so requests whose path goes on after the given text, such as a query, are
// counted too.
int count_requests(support::StandIn& server, std::string_view path) {
  int n = 0;
  // Kept in a local variable because the loop refers into it; iterating over a member of the
  // temporary answer would leave the reference dangling.
  const core::Json log = server.log();
  for (const auto& r : log["requests"])
    if (r["path"].get<std::string>().starts_with(path)) ++n;
  return n;
}

class Service : public ::testing::Test {
 protected:
  support::StandIn server_;
  Computer pc_{server_};
};

TEST_F(Service, ChecksInAndSignsAVersionReport) {
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  wait_seal_keys(server_, 1);
  auto texts = server_.queue_steps(core::Json::array({{{"command", "version.report"}}}));
  auto results = wait_results(server_, 1);
  ASSERT_EQ(results.size(), 1u);
  const core::Json& got = results[0];
  EXPECT_TRUE(got["verified"].get<bool>()) << got["error"];
  // version.report puts its answer in the record's data, so nothing is sent beside the record.
  EXPECT_EQ(got["body"], "");

  // Verified here too, with the proof key the keystore holds.
  auto record = canonjson::decode_strict(got["result"].get<std::string>());
  ASSERT_TRUE(record.ok());
  // The signature cannot cover itself, so it is taken out of a copy before the bytes are rebuilt.
  // The original record is still needed for the signature and the checks below.
  core::Json unsigned_record = *record;
  unsigned_record.erase("signature");
  std::string input = "Corvane.result.v1.0";
  // The signed bytes are a label, one zero byte and the canonical JSON. The zero is added by hand
  // because building a std::string from a literal drops its terminator.
  input.push_back('\0');
  input += *canonjson::encode(unsigned_record);
  auto sig = crypto::base64url_decode((*record)["signature"].get<std::string>());
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::ed25519_verify(pc_.proof_public_key(), crypto::view(input), *sig));
  EXPECT_EQ((*record)["status"], "succeeded");
  EXPECT_EQ((*record)["code"], "ok");
  EXPECT_EQ((*record)["data"], (core::Json{{"arch", "aarch64"}, {"helper", "0.5.9"}, {"os", "macos"}}));
  // Ties the result to the exact text of the step that was queued: the hash is over the envelope
  // as sent, not over a re-encoded form.
  EXPECT_EQ((*record)["envelope_hash"],
            textfmt::to_hex(crypto::sha256(crypto::view(texts[0]))));

  // The check-in came first, then the sealing key, then the polls.
  std::vector<std::string> order;
  const core::Json log = server_.log();
  for (const auto& r : log["requests"]) {
    std::string path = r["path"];
    if (!path.starts_with("/v1/device/")) continue;  // the PC-log sender runs beside the loop
    // Runs of the same path are folded into one entry, so a repeated request does not shift the
    // positions checked below.
    if (order.empty() || order.back() != path) order.push_back(path);
  }
  // ASSERT, because the four lines after it index into the list.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], "/v1/device/proof-key");
  EXPECT_EQ(order[1], "/v1/device/trustset");
  EXPECT_EQ(order[2], "/v1/device/seal-key");
  EXPECT_TRUE(order[3].starts_with("/v1/device/steps"));

  helper.signal(SIGTERM);
  auto st = helper.wait();
  EXPECT_EQ(st.code, 0) << "SIGTERM ends the service with success";
  EXPECT_FALSE(pc_.exists("door.json"));
}

// The panel reaches the running service through door.json.
TEST_F(Service, ThePanelsDoorIsOpenForTheRun) {
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  wait_seal_keys(server_, 1);  // checked in: online
  // The file holds the door's secret, so only its owner may read or write it.
  EXPECT_EQ(support::mode_of(pc_.path("door.json")), 0600u);
  auto file = core::parse_json(support::read_file(pc_.path("door.json")));
  ASSERT_TRUE(file.ok());
  // The port is read from the file and not fixed, and the secret beside it goes into a header of
  // the requests below.
  const auto port = (*file)["port"].get<std::uint16_t>();
  const std::string head = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string secret = "x-corvane-door: " + (*file)["secret"].get<std::string>() + "\r\n";

  auto health = support::raw_exchange(port, "GET /door/health HTTP/1.1\r\n" + head + secret + "\r\n");
  EXPECT_EQ(health.status, 200);
  // Compared as text, so the order of the members counts as well. "online" depends on the check-in
  // having finished, which is what the wait for the sealing key ensures.
  EXPECT_EQ(health.body, R"({"helper":"0.5.9","ok":true,"server":"online"})");
  auto account = support::raw_exchange(port, "GET /v1/panel/account HTTP/1.1\r\n" + head + secret + "\r\n");
  EXPECT_EQ(account.status, 200);
  EXPECT_EQ(count_requests(server_, "/v1/panel/account"), 1);
  // The same health request as above without the secret header, so the missing secret is the one
  // difference that turns 200 into 401.
  auto refused = support::raw_exchange(port, "GET /door/health HTTP/1.1\r\n" + head + "\r\n");
  EXPECT_EQ(refused.status, 401);

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait().code, 0);
  // The file was there during the run, as its mode was read above, so its absence now means that
  // the ending program removed it.
  EXPECT_FALSE(pc_.exists("door.json"));
}

// A command the program does not know still gets an answer: a signed record with status "refused",
// which the server can verify like a success.
TEST_F(Service, UnavailableCommandsAreRefusedAndSigned) {
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  wait_seal_keys(server_, 1);
  server_.queue_steps(core::Json::array({{{"command", "no.such"}}}));
  auto results = wait_results(server_, 1);
  for (const auto& r : results) {
    EXPECT_TRUE(r["verified"].get<bool>());
    auto record = core::Json::parse(r["result"].get<std::string>());
    EXPECT_EQ(record["status"], "refused");
    EXPECT_EQ(record["code"], "unsupported_command");
    EXPECT_EQ(record["message"], "this command is not available");
  }
}

// A sealed premiere.call step runs in the stand-in bridge through the lane;
// its answer names the project's file by its place again.
TEST_F(Service, RunsAPremiereCallThroughTheBridge) {
  support::ScopedTempDir outside;
  fs::create_directories(outside / "shoot");
  // The bridge is a script from the source tree run by the node found on PATH. Its state folder
  // goes in through the environment, and the same folder is read by bridge_calls below to see what
  // really arrived.
  pc_.add_settings({{"bridge", {{"program", support::find_on_path("node")},
                                {"args", {std::string(CORVANE_SOURCE_DIR) + "/tests/support/bridge/standin_bridge.mjs"}},
                                {"env", {{"STANDIN_BRIDGE_STATE", outside.str()}}}}},
                    {"projects", {{"p1", {{"root", (outside / "shoot").string()}}}}}});
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  wait_seal_keys(server_, 1);
  server_.queue_steps(core::Json::array(
      {{{"command", "premiere.call"},
        {"project_id", "p1"},
        {"arguments", {{"tool", "open_project"}, {"args", {{"path", "{project:edit.prproj}"}}}}}}}));
  auto results = wait_results(server_, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["verified"].get<bool>()) << results[0]["error"];
  auto record = core::Json::parse(results[0]["result"].get<std::string>());
  EXPECT_EQ(record["status"], "succeeded") << record["message"];
  EXPECT_EQ(record["code"], "ok");
  // The body sent to the server still has the placeholder, not a path of this computer.
  EXPECT_EQ(results[0]["body"], R"({"args":{"path":"{project:edit.prproj}"},"tool":"open_project"})");
  auto calls = support::bridge_calls(outside.str());
  ASSERT_EQ(calls.size(), 1u);
  // The bridge, on the other hand, received the real path: with the root at <outside>/shoot,
  // {project:edit.prproj} becomes <outside>/shoot/edit.prproj.
  EXPECT_EQ(calls[0]["args"]["path"], (outside / "shoot/edit.prproj").string());
  EXPECT_TRUE(pc_.exists("bridge.pid"));

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait().code, 0);
}

// A whole update: the service checks, downloads the signed package over TLS
// from the peer, hands over to its copy when no step runs (after its first
// minute), the copy runs the installer, and the program that the installer
// put in place is started again.
TEST_F(Service, AnUpdateRunsFromTheCheckToTheRelaunch) {
  support::ScopedTempDir box;
  // A program file of its own: no other test's program counts as a second
  // copy of it.
  fs::create_directories(box / "app/helper");
  // This path is used twice: it is where the copy is placed and what the Helper constructor starts
  // in place of the usual program.
  const std::string program = (box / "app/helper/corvane-helper").string();
  fs::copy_file(support::program_path(), program);
  support::UpdateSigner signer;
  // The public side of the test's signer. The program is pointed at this file through
  // CORVANE_TEST_UPDATE_KEYS below; without it the answer signed here would not match its keys.
  box.write("keys.json", signer.keys_json());
  support::DownloadPeer peer;
  // The same bytes go to the peer and into the signed answer. If the two differed, the download
  // would not match what was signed.
  const std::string package = "the package of Corvane Helper 0.6.0";
  peer.route("/pkg/Corvane-0.6.0.pkg", {{"body", package}});
  server_.post("update", {{"answer", signer.answer("0.6.0", package, "https://127.0.0.1:" +
                                                                        std::to_string(peer.port()) +
                                                                        "/pkg/Corvane-0.6.0.pkg")}});
  // The installer puts a new program in place, which notes how it was started.
  box.write("installer", "#!/usr/bin/python3\n"
                         "import os, sys\n"
                         "target = os.path.join(os.environ['HOME'], 'Applications/Corvane/helper/corvane-helper')\n"
                         "os.makedirs(os.path.dirname(target), exist_ok=True)\n"
                         "open(target, 'w').write(\"#!/usr/bin/python3\\nimport sys\\n"
                         "open('" + (box / "relaunched").string() + "', 'w').write(' '.join(sys.argv[1:]))\\n\")\n"
                         "os.chmod(target, 0o755)\n"
                         "open('" + (box / "installed").string() + "', 'w').write(' '.join(sys.argv[1:]))\n");
  // A newly written file is not executable, and the installer has to be run directly through its
  // first line.
  fs::permissions(box / "installer", fs::perms::owner_all);

  // The three variables make the program accept the peer's certificate, the test's signing keys
  // and the script that stands in for the system installer.
  Helper helper(pc_, true, "test-token", program,
                {{"CORVANE_TEST_CA_FILE", peer.certs().ca_file()},
                 {"CORVANE_TEST_UPDATE_KEYS", (box / "keys.json").string()},
                 {"CORVANE_TEST_INSTALLER", (box / "installer").string()}});
  ASSERT_TRUE(helper.wait_for_line("ready"));
  // The hand-over comes after the service's first minute: minutes beyond that.
  auto st = helper.wait_for_exit(4min);
  ASSERT_TRUE(st.has_value()) << "the service never handed over";
  // Handing over counts as a normal end of the service, so the exit code is 0. The update itself
  // goes on in the other process.
  EXPECT_EQ(st->code, 0);

  // The copy is not a child of this test, so there is no status to wait for; the file that the
  // relaunched program writes is polled instead.
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (!fs::exists(box / "relaunched") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(box / "relaunched"));
  // The relaunch leaves out --token-stdin, although the first start had it: no one is there to
  // write a token to the new program's input.
  EXPECT_EQ(support::read_file(box / "relaunched"), "run --data " + pc_.data());
  // The installer gets the resolved path. A temporary folder on macOS can lie behind a symbolic
  // link, so the expected path has to be made canonical too.
  EXPECT_EQ(support::read_file(box / "installed"),
            "-pkg " + fs::canonical(pc_.path("update/Corvane-0.6.0.pkg")).string() +
                " -target CurrentUserHomeDirectory");
  auto status = core::Json::parse(support::read_file(pc_.path("update/status.json")));
  // The state stays at "installing" because the relaunched program here is a small script that
  // just notes its arguments and does not touch the status file.
  EXPECT_EQ(status["state"], "installing");
  EXPECT_EQ(status["installer_code"], 0);
  EXPECT_EQ(status["version"], "0.6.0");
  EXPECT_EQ(status["from"], "0.5.9");
  // The copy that runs the installer must be executable, and nobody but the owner has access to
  // it.
  EXPECT_EQ(support::mode_of(pc_.path("update/updater")) & 0777, 0700u);
  EXPECT_EQ(peer.requests_for("/pkg/Corvane-0.6.0.pkg").size(), 1u);
}

// Queues one normal step and then a replay of it. Running the command again would give a new
// finish time and so another signature, which is why comparing the result texts is enough.
TEST_F(Service, AReplayIsAnsweredFromTheLedgerNotRunAgain) {
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  wait_seal_keys(server_, 1);
  server_.queue_steps(core::Json::array({{{"command", "version.report"}}}));
  auto first = wait_results(server_, 1)[0];
  server_.queue_steps(core::Json::array({{{"faults", {"replayed"}}}}));
  // Two in total: the first result and the answer to the replay.
  auto both = wait_results(server_, 2);
  // The same signed record again: same finish time, same signature.
  EXPECT_EQ(both[1]["result"], first["result"]);
}

// Ledger refusals: a command id that comes back with another intent gets a
// signed refusal; a replayed sequence is only logged, no result is sent.
TEST_F(Service, LedgerRefusalsOfSteps) {
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  wait_seal_keys(server_, 1);
  // A fixed command id, so that the next batch can bring it back. This first step also uses up
  // sequence 1.
  server_.queue_steps(core::Json::array({{{"command", "version.report"}, {"command_id", "cmd-same"}}}));
  wait_results(server_, 1);
  // Three cases in one batch: the known id with different arguments, the used sequence 1 under a
  // new command, and the fresh sequence 2.
  server_.queue_steps(core::Json::array({
      {{"command", "version.report"}, {"command_id", "cmd-same"}, {"arguments", {{"x", 1}}}},
      {{"command", "version.report"}, {"sequence", 1}},
      {{"command", "version.report"}, {"sequence", 2}},
  }));
  // Four steps were queued but three results are expected: the first one, the conflict and the
  // step with sequence 2. The replayed sequence 1 gives none.
  auto results = wait_results(server_, 3);
  ASSERT_EQ(results.size(), 3u);
  auto conflict = core::Json::parse(results[1]["result"].get<std::string>());
  EXPECT_TRUE(results[1]["verified"].get<bool>());
  EXPECT_EQ(conflict["command_id"], "cmd-same");
  EXPECT_EQ(conflict["status"], "refused");
  EXPECT_EQ(conflict["code"], "refused");
  EXPECT_EQ(conflict["message"], "this PC refused the step: command_conflict");
  auto last = core::Json::parse(results[2]["result"].get<std::string>());
  EXPECT_EQ(last["status"], "succeeded") << "the replayed sequence in between sent nothing";
  EXPECT_EQ(last["sequence"], 2) << "a refused envelope takes no sequence number";
}

// The inner block ends the first run before the second begins; both share the data folder and
// keystore, which is what carries the ledger and the keys over.
TEST_F(Service, ARestartKeepsTheLedgerAndTheKeys) {
  std::string first_result;
  {
    Helper helper(pc_, true);
    ASSERT_TRUE(helper.wait_for_line("ready"));
    wait_seal_keys(server_, 1);
    server_.queue_steps(core::Json::array({{{"command", "version.report"}}}));
    first_result = wait_results(server_, 1)[0]["result"];
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait().code, 0);
  }
  // The stand-in still holds the ended run's long poll open; give it an
  // element that is no envelope, so that it cannot take the steps below.
  server_.post("raw_steps", {{"steps", {1}}});
  // The ledger file starts with a six-byte header: five characters and a line feed.
  EXPECT_EQ(support::read_file(pc_.path("ledger.db")).substr(0, 6), "CVAR1\n");
  Helper again(pc_, true);
  ASSERT_TRUE(again.wait_for_line("ready"));
  // The first run announced its key already, so a wait for 1 would return at once and the steps
  // could be queued before the second run is ready.
  wait_seal_keys(server_, 2);
  // One replay of a step from before the restart and one new step, which makes three results with
  // the first run's.
  server_.queue_steps(core::Json::array({{{"faults", {"replayed"}}}, {{"command", "version.report"}}}));
  auto results = wait_results(server_, 3);
  EXPECT_EQ(results[1]["result"], first_result) << "the stored result is sent again";
  EXPECT_TRUE(results[2]["verified"].get<bool>()) << "the same proof key signs after the restart";
  auto record = core::Json::parse(results[2]["result"].get<std::string>());
  // The first run's step had sequence 1 and the replay took none, so 2 shows that both sides went
  // on counting where the ended run stopped.
  EXPECT_EQ(record["sequence"], 2);
  EXPECT_EQ(record["status"], "succeeded");
}

// A ledger file that can no longer be written ends the run (exit 3) instead
// of leaving the service polling for ever with nothing admitted.
TEST_F(Service, AnUnwritableLedgerEndsTheRun) {
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  wait_seal_keys(server_, 1);
  // A step that succeeds first, so the run is known to work and the failure below can be put down
  // to the ledger alone.
  server_.queue_steps(core::Json::array({{{"command", "version.report"}}}));
  wait_results(server_, 1);
  // A folder where the ledger file belongs: the next save cannot rename onto it.
  EXPECT_TRUE(pc_.exists("door.json"));
  fs::remove(pc_.path("ledger.db"));
  fs::create_directory(pc_.path("ledger.db"));
  // This step has to be recorded before it may run, so it is what makes the program notice that
  // the ledger can no longer be saved.
  server_.queue_steps(core::Json::array({{{"command", "version.report"}}}));
  auto st = helper.wait_for_exit(2min);
  ASSERT_TRUE(st) << "the run went on with a ledger it cannot write";
  // An orderly exit, as opposed to an end by a signal; the code in the next line is meaningful in
  // this case.
  EXPECT_TRUE(st->exited());
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(server_.log()["results"].size(), 1u) << "the step that could not be admitted did not run";
  EXPECT_FALSE(pc_.exists("door.json")) << "the end of the run removes the door file";
}

// Both copies use the same data folder and so the same lock. The second one reports the first on
// standard output and ends with 0, since a service that already runs is no error.
TEST_F(Service, ASecondCopyStopsAtTheLock) {
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  support::ProgramOptions opts;
  // The same folders that Computer::env() gives the first copy, spelled out because this run does
  // not go through Helper.
  opts.env = {{"HOME", pc_.home()}, {"CORVANE_DATA_DIR", pc_.home() + "/support"},
              {"CORVANE_CONFIG_DIR", pc_.home() + "/config"}};
  opts.stdin_text = "test-token\n";
  auto second = support::run_helper({"run", "--data", pc_.data(), "--token-stdin"}, opts);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "already running\n");
}

TEST_F(Service, ASwitchedOffComputerWaitsUntilItsSignInGoes) {
  pc_.save_token("test-token");
  server_.post("fail", {{"path", "/v1/device/proof-key"}, {"status", 403}, {"body", {{"detail", "CV-1007"}}},
                        {"count", -1}});
  // Started without a token on standard input, so the sign-in comes from the keystore, where the
  // test can take it away during the run.
  Helper helper(pc_, false);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  // The refusal must have been asked for before the token goes; otherwise the program could end
  // simply because it found no sign-in.
  ASSERT_FALSE(server_.wait({{"path", "/v1/device/proof-key"}, {"count", 1}})["timed_out"].get<bool>());
  pc_.remove_token();  // signing out ends the wait
  auto st = helper.wait();
  EXPECT_EQ(st.code, 3);
  EXPECT_TRUE(pc_.exists("switched-off.hold")) << "the hold file stays for the next start";
  EXPECT_EQ(count_requests(server_, "/v1/device/steps"), 0) << "a switched-off computer asks for no work";
}

// The same course as the test before with another refusal code. Here too the hold file stays, and
// in addition the number of check-ins is pinned.
TEST_F(Service, ARefusedProgramWaitsForAnUpdate) {
  pc_.save_token("test-token");
  server_.post("fail", {{"path", "/v1/device/proof-key"}, {"status", 403}, {"body", {{"detail", "CV-1002"}}},
                        {"count", -1}});
  Helper helper(pc_, false);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  ASSERT_FALSE(server_.wait({{"path", "/v1/device/proof-key"}, {"count", 1}})["timed_out"].get<bool>());
  pc_.remove_token();  // a changed sign-in ends the refused run
  auto st = helper.wait();
  EXPECT_EQ(st.code, 3);
  EXPECT_TRUE(pc_.exists("switched-off.hold"));
  EXPECT_EQ(count_requests(server_, "/v1/device/steps"), 0);
  EXPECT_EQ(count_requests(server_, "/v1/device/proof-key"), 1) << "no re-check before 300 seconds";
}

TEST_F(Service, AServerThatIsDownIsTriedAgain) {
  // Put in place before the program starts, so its very first check-in meets a server that drops
  // the connection.
  server_.post("down", {{"down", true}, {"mode", "close"}});
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  // Two attempts while the server is still down prove a retry; waiting for one would pass without
  // it.
  ASSERT_FALSE(server_.wait({{"path", "/v1/device/proof-key"}, {"count", 2}})["timed_out"].get<bool>());
  server_.post("down", {{"down", false}});
  wait_seal_keys(server_, 1);
  server_.queue_steps(core::Json::array({{{"command", "version.report"}}}));
  auto results = wait_results(server_, 1);
  EXPECT_TRUE(results[0]["verified"].get<bool>());
}

// Runs in an empty home folder, first with no token at all and then with a blank one. The proof
// key is made before the missing sign-in stops the program, so the key file exists after a failed
// run.
TEST(RunVerb, FailsWithoutASignInButMakesTheProofKey) {
  support::ScopedTempDir home;
  support::ProgramOptions opts;
  opts.env = {{"HOME", home.str()}, {"CORVANE_DATA_DIR", (home / "support").string()}};
  auto r = support::run_helper({"run", "--data", (home / "data").string()}, opts);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string key = home.read("support/Helper/secrets/Corvane_Helper/possession-key");
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, without padding.
  EXPECT_EQ(key.size(), 43u);
  auto seed = crypto::base64url_decode(key);
  EXPECT_TRUE(seed && seed->size() == 32);

  // A line of nothing but spaces counts as no token, so the outcome is the same exit code 3.
  opts.stdin_text = "  \n";
  EXPECT_EQ(support::run_helper({"run", "--data", (home / "data").string(), "--token-stdin"}, opts).exit_code, 3);
}

// Each text is unfit in length or form. The token is present in these runs, so the exit code 3
// comes from the key and not from a missing sign-in.
TEST(RunVerb, DamagedProofKeysAreRefused) {
  for (const char* bad : {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",    // 31 bytes
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // 33 bytes
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+"}) {
    SCOPED_TRACE(bad);
    support::ScopedTempDir home;
    home.write("support/Helper/secrets/Corvane_Helper/possession-key", bad);
    // With the usual mode of a keystore file, the contents are the one thing wrong with it.
    fs::permissions(home / "support/Helper/secrets/Corvane_Helper/possession-key",
                    fs::perms::owner_read | fs::perms::owner_write);
    support::ProgramOptions opts;
    opts.env = {{"HOME", home.str()}, {"CORVANE_DATA_DIR", (home / "support").string()}};
    opts.stdin_text = "token\n";
    auto r = support::run_helper({"run", "--data", (home / "data").string(), "--token-stdin"}, opts);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    // The damaged file must keep its text. Writing a new key over it would silently give the
    // computer another identity.
    EXPECT_EQ(home.read("support/Helper/secrets/Corvane_Helper/possession-key"), bad) << "never replaced";
  }
}

// A signed media.job runs this machine's ffmpeg (through the tools folder's
// stand-in) on a registered project and its signed result carries the job's
// result text.
TEST_F(Service, RunsASignedMediaJob) {
  support::ScopedTempDir work;
  auto shim = support::install_ffmpeg_shim((work / "tools").string());
  // The folder for the job's output has to exist beforehand, as ffmpeg does not create missing
  // folders.
  work.mkdir("shoot/edits");
  pc_.add_settings({{"tools_root", shim.tools_folder}, {"projects", {{"p_1", {{"root", (work / "shoot").string()}}}}}});
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  wait_seal_keys(server_, 1);
  server_.queue_steps(core::Json::array(
      {{{"command", "media.job"},
        {"project_id", "p_1"},
        {"arguments",
         {{"job", "audio.tone"},
          {"program", "ffmpeg"},
          {"timeout_s", 600},
          {"args", {"-f", "lavfi", "-i", "sine=d=0.2", "-af", "volume=0.5", "-y", "{project:edits/tone.wav}"}}}}}}));
  auto results = wait_results(server_, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["verified"].get<bool>()) << results[0]["error"];
  auto record = core::Json::parse(results[0]["result"].get<std::string>());
  EXPECT_EQ(record["status"], "succeeded") << record["message"] << results[0]["body"];
  EXPECT_EQ(record["code"], "ok");
  const std::string body = results[0]["body"];
  // The body travels beside the record, outside the signature. The signed record carries its
  // SHA-256, and that is what binds the two together.
  EXPECT_EQ(record["data"]["body_sha256"], textfmt::to_hex(crypto::sha256(crypto::view(body))));
  auto job = core::Json::parse(body);
  // The signed status says how the step ended; ffmpeg's own exit code is inside the body.
  EXPECT_EQ(job["exit_code"], 0);
  EXPECT_TRUE(fs::exists(work / "shoot/edits/tone.wav"));
}

}  // namespace

namespace {

// The records of the results by command id.
std::map<std::string, core::Json> records_by_id(const core::Json& results) {
  // Steps may finish in another order than they were queued, so tests look records up by id and
  // not by position. A repeated id overwrites the earlier record, which shows as a map smaller
  // than the number of results.
  std::map<std::string, core::Json> out;
  for (const auto& r : results) {
    EXPECT_TRUE(r["verified"].get<bool>()) << r["error"];
    auto record = core::Json::parse(r["result"].get<std::string>());
    record["body"] = r["body"];  // the body sent beside the record
    out[record["command_id"].get<std::string>()] = record;
  }
  return out;
}

// Gives the SHA-256 of the text in hex, not the hex form of the text itself.
std::string hex_of(std::string_view s) { return textfmt::to_hex(crypto::sha256(crypto::view(s))); }

// Signed file.* steps through the running service: the project of the step,
// the stand-in's downloads and upload addresses, and Google's upload host
// over TLS, reached by the program through the test environment variables.
TEST_F(Service, FileCommandsRunInsideTheRegisteredProject) {
  support::ScopedTempDir shoot;
  shoot.write("edit/notes.txt", "hello notes");
  shoot.write("edit/cut.prproj", "project");
  shoot.write("01_raw_video/a.mov", "original");
  shoot.mkdir("03_audio");
  pc_.set_projects({{"p1", {{"root", shoot.str()}}}});
  const std::string host = "generativelanguage.googleapis.com";
  // The certificate is made for Google's real host name, since the program still connects by that
  // name and checks it during the TLS handshake.
  support::TestCerts certs({host});
  support::UploadHost google(&certs);
  support::TestHooks hooks(certs.ca_file(), {});  // for this test's own calls to the host
  pc_.extra_env["CORVANE_TEST_CA_FILE"] = certs.ca_file();
  // Sends connections for port 443 of that host to the local upload host. Both variables must be
  // set before the Helper is built, because its constructor reads the environment.
  pc_.extra_env["CORVANE_TEST_CONNECT_TO"] = host + ":443:127.0.0.1:" + std::to_string(google.port());
  server_.post("uploads", {{"answer", {{"upload_url", "https://" + host + "/upload/v1beta/files?id=1"}, {"key", "k"}}}});
  const std::string music = "music bytes";
  const std::string digest = server_.add_blob(music);

  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  wait_seal_keys(server_, 1);
  // The project id is the last argument and defaults to "p1", so a step for an unregistered
  // project differs in that argument alone.
  auto step = [](const char* id, const char* command, core::Json args, const char* project = "p1") {
    return core::Json{{"command_id", id}, {"command", command}, {"arguments", args}, {"project_id", project}};
  };
  server_.queue_steps(core::Json::array({
      step("c-hash", "file.hash", {{"path", "edit/notes.txt"}}),
      step("c-send", "file.send", {{"path", "edit/notes.txt"}, {"max_bytes", 100}}),
      step("c-list", "file.list", {{"dir", "edit"}, {"depth", 1}}),
      step("c-receive", "file.receive", {{"path", "03_audio/music.wav"}, {"sha256", digest}, {"size", music.size()}}),
      step("c-backup", "file.backup", {{"path", "edit/cut.prproj"}}),
      step("c-upload", "file.upload", {{"job", "job-7"}, {"path", "edit/notes.txt"}}),
      step("c-footage", "file.send", {{"path", "01_raw_video/a.mov"}, {"max_bytes", 100}}),
      step("c-unknown", "file.hash", {{"path", "edit/notes.txt"}}, "p-unknown"),
      step("c-missing", "file.hash", {{"path", "edit/none.txt"}}),
  }));
  auto records = records_by_id(wait_results(server_, 9));
  // Nine results with nine different ids: a step answered twice would leave the map smaller.
  ASSERT_EQ(records.size(), 9u);

  EXPECT_EQ(records["c-hash"]["status"], "succeeded");
  EXPECT_EQ(records["c-hash"]["data"]["sha256"], hex_of("hello notes"));
  // "hello notes" is 11 bytes long.
  EXPECT_EQ(records["c-hash"]["data"]["size"], 11);

  const core::Json& send = records["c-send"];
  EXPECT_EQ(send["status"], "succeeded");
  EXPECT_EQ(send["data"]["body_sha256"], hex_of(send["body"].get<std::string>()));
  // The file's contents come base64-encoded inside the JSON body; this is "hello notes" again.
  EXPECT_EQ(core::Json::parse(send["body"].get<std::string>())["base64"], "aGVsbG8gbm90ZXM=");
  auto list = core::Json::parse(records["c-list"]["body"].get<std::string>());
  // The folder holds notes.txt and cut.prproj. The backup does not add to it, as backups are kept
  // in the program's data folder.
  EXPECT_EQ(list["entries"].size(), 2u);

  EXPECT_EQ(records["c-receive"]["status"], "succeeded") << records["c-receive"]["message"];
  EXPECT_EQ(shoot.read("03_audio/music.wav"), music);
  EXPECT_EQ(records["c-backup"]["status"], "succeeded") << records["c-backup"]["message"];
  // Backups are grouped by the file's name without its extension, so cut.prproj goes to
  // backups/cut. The name of the copy itself is taken from the result.
  EXPECT_TRUE(fs::exists(pc_.path("backups/cut/" + records["c-backup"]["data"]["backup"].get<std::string>())));

  const core::Json& upload = records["c-upload"];
  EXPECT_EQ(upload["status"], "succeeded") << upload["message"];
  EXPECT_EQ(upload["data"]["file"]["size_bytes"], 11);
  EXPECT_EQ(google.log()["requests"].size(), 1u);

  // The file has 8 bytes and the limit is 100, so the size is not the reason: the refusal comes
  // from the file being original footage.
  EXPECT_EQ(records["c-footage"]["status"], "refused");
  EXPECT_EQ(records["c-footage"]["code"], "invalid_arguments");
  EXPECT_EQ(records["c-footage"]["message"], "original footage is never sent");
  EXPECT_EQ(records["c-unknown"]["status"], "refused");
  EXPECT_EQ(records["c-unknown"]["code"], "path_denied");
  // "failed" and not "refused": the step was allowed in a registered project, and the file was
  // simply not there.
  EXPECT_EQ(records["c-missing"]["status"], "failed");
  EXPECT_EQ(records["c-missing"]["code"], "not_found");
}

// Deep, huge and odd files under the names the program opens in its data
// folder: each gives a clear end (exit code 3, never "ready") at once,
// never a crash or a hang.
TEST(RunVerb, OddFilesInTheDataFolder) {
  // A fixed seed gives a well-formed directory key, so the settings below are valid and the lock
  // or ledger file is the one odd thing in the cases that use them.
  auto key = crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 5));
  const std::string good = core::compact(
      {{"server", "http://127.0.0.1:9"}, {"directory_key", crypto::base64url_encode(key->public_key)}});
  // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does
  // here, so a plain open in the program would hang.
  auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> make;
  };
  // The deep file is valid JSON that would exhaust the stack of a parser recursing without a
  // limit. The huge one is 30 x 1,048,576 = 31,457,280 opening brackets that are not closed. The
  // last two cases need a good helper.json, so that the program gets as far as the odd file.
  const Case cases[] = {
      {"helper.json 20,000 deep",
       [](const fs::path& d) { std::ofstream(d / "helper.json") << std::string(20000, '[') << std::string(20000, ']'); }},
      {"helper.json of 30 MB of [", [](const fs::path& d) { std::ofstream(d / "helper.json") << std::string(30u << 20, '['); }},
      {"helper.json a FIFO", [&](const fs::path& d) { fifo(d / "helper.json"); }},
      {"helper.lock a FIFO",
       [&](const fs::path& d) {
         std::ofstream(d / "helper.json") << good;
         fifo(d / "helper.lock");
       }},
      {"ledger.db a FIFO",
       [&](const fs::path& d) {
         std::ofstream(d / "helper.json") << good;
         fifo(d / "ledger.db");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedTempDir home;
    const fs::path data = home / "data";
    fs::create_directories(data);
    c.make(data);
    support::ProgramOptions opts;
    opts.env = {{"HOME", home.str()}, {"CORVANE_DATA_DIR", (home / "support").string()},
                {"CORVANE_CONFIG_DIR", (home / "config").string()}};
    opts.stdin_text = "token\n";
    // Turns a hang into a failed check instead of a test that does not end.
    opts.timeout_seconds = 120;
    auto r = support::run_helper({"run", "--data", data.string(), "--token-stdin"}, opts);
    // No signal means no crash; the exit code and the empty output then show a deliberate stop
    // before "ready".
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    // The luts verb is tried on the same odd settings. Its exit code is left open, apart from -1;
    // what matters is that no signal ended it.
    if (std::string(c.name).starts_with("helper.json")) {
      auto luts = support::run_helper({"luts", "--data", data.string()}, opts);
      EXPECT_EQ(luts.signal, 0);
      EXPECT_NE(luts.exit_code, -1);
    }
  }
}

// Media jobs take a job slot and then their project's lock, and so do file
// commands: a file command that took the lock first and then waited for a
// slot, while jobs of its project held every slot waiting for that lock,
// stopped the whole service. One steps answer per round: a long job (long by
// its input), a file.hash behind it and six short jobs, all of one project;
// every step of every round ends.
TEST_F(Service, MediaJobsAndFileCommandsOfOneProjectNeverWaitForEachOther) {
  support::ScopedTempDir work;
  auto shim = support::install_ffmpeg_shim((work / "tools").string());
  work.write("shoot/edits/notes.txt", "notes");
  pc_.add_settings({{"tools_root", shim.tools_folder}, {"projects", {{"p_1", {{"root", (work / "shoot").string()}}}}}});
  Helper helper(pc_, true);
  ASSERT_TRUE(helper.wait_for_line("ready"));
  wait_seal_keys(server_, 1);

  // The round goes into the id, as a repeated command id with other arguments would be refused as
  // a conflict.
  auto job = [](const std::string& id, core::Json args) {
    return core::Json{{"command_id", id},
                      {"command", "media.job"},
                      {"project_id", "p_1"},
                      {"arguments", {{"job", "audio.tone"}, {"program", "ffmpeg"}, {"timeout_s", 600}, {"args", args}}}};
  };
  constexpr int kRounds = 4;
  // One long job, one file.hash and six short jobs.
  constexpr int kSteps = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const std::string r = std::to_string(round);
    // The order matters: the long job comes first so that it holds the project while the others
    // queue up behind it. 40 seconds at 25 frames a second give it 1,000 frames to encode.
    std::vector<core::Json> steps;
    // Some seconds of encoding: the file command and the short jobs are all
    // waiting when it ends.
    steps.push_back(job("long-" + r, {"-f", "lavfi", "-i", "testsrc2=d=40:s=640x360:r=25", "-c:v", "mpeg4", "-y",
                                      "{project:edits/long.mp4}"}));
    steps.push_back({{"command_id", "hash-" + r},
                     {"command", "file.hash"},
                     {"project_id", "p_1"},
                     {"arguments", {{"path", "edits/notes.txt"}}}});
    // The output names repeat from round to round; -y lets ffmpeg overwrite them without asking.
    for (int i = 0; i < 6; ++i)
      steps.push_back(job("short-" + r + "-" + std::to_string(i),
                          {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:edits/s" + std::to_string(i) + ".wav}"}));
    // Queued in one call, so the steps can arrive together and compete for slots and the lock.
    server_.queue_steps(steps);
    // Results add up over the rounds: 8 after the first, 32 after the fourth.
    const int want = (round + 1) * kSteps;
    // Minutes beyond what a round takes on a busy machine; a stuck service
    // never gets there.
    core::Json log = server_.wait({{"results", want}}, 120);
    // ASSERT, so a stuck round ends the test here and does not queue more steps behind it.
    ASSERT_EQ(log["results"].size(), std::size_t(want)) << "steps stopped ending: the service is stuck";
  }
  // Checked once, after the last round. The ids carry the round number, so the records of
  // different rounds do not overwrite each other in the map.
  for (const auto& [id, record] : records_by_id(server_.log()["results"]))
    EXPECT_EQ(record["status"], "succeeded") << id << ": " << record["message"];
}

}  // namespace
