// The stand-in server's own checks that other tests rely on: it verifies the
// result records it receives, answers them as told, and lets a test wait
// for what the Helper sends without sleeping.
#include "support/standin.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/canonjson.h"
#include "core/constants.h"
#include "core/textfmt.h"
#include "pipeline/brain.h"
#include "pipeline/envelope.h"
#include "pipeline/jobseal.h"
#include "pipeline/ledger.h"
#include "platform/spawn.h"
#include "support/program.h"

namespace {

using core::Json;

std::string signed_record(const crypto::Ed25519Key& key, Json record) {
  std::string input = envelope::signing_input("Corvane.result.v1.0", canonjson::encode(record).value());
  record["signature"] = crypto::base64url_encode(crypto::ed25519_sign(key, crypto::view(input)));
  return canonjson::encode(record).value();
}

std::string proof_key_id(const crypto::Ed25519Key& key) {
  auto d = crypto::sha256(crypto::view(crypto::base64url_encode(key.public_key)));
  return "pk_" + textfmt::to_hex(std::span(d).first(16));
}

long post_result(support::StandIn& server, const std::string& result) {
  http::Agent agent;
  http::Request req;
  req.method = "POST";
  req.url = server.url() + std::string(constants::kPathResults);
  brain::client_header(req, "Bearer test-token");
  req.body = core::compact(Json{{"body", "b"}, {"result", result}});
  return agent.send(req).value().status;
}

TEST(StandIn, ChecksResultsAndAnswersAsTold) {
  support::StandIn server;
  auto proof = crypto::ed25519_from_seed(crypto::Bytes(32, 3)).value();
  ASSERT_TRUE(brain::announce_proof_key(server.url(), "test-token", proof.public_key).ok());
  Json record = {{"code", "ok"},        {"command_id", "c1"},          {"data", Json::object()},
                 {"device_epoch", 1},   {"device_id", "dev-1"},        {"envelope_hash", std::string(64, 'a')},
                 {"finished_at", 1},    {"intent_hash", std::string(64, 'b')}, {"job_id", "j1"},
                 {"message", "done"},   {"ok", true},                  {"proof_key_id", proof_key_id(proof)},
                 {"sequence", 1},       {"status", "succeeded"},       {"version", "1.0"}};
  server.post("result_statuses", {{"statuses", {503}}});
  auto post = [&](const std::string& result) { return post_result(server, result); };
  EXPECT_EQ(post(signed_record(proof, record)), 503);
  EXPECT_EQ(post(signed_record(crypto::ed25519_from_seed(crypto::Bytes(32, 4)).value(), record)), 200);
  auto log = server.wait({{"results", 2}});
  EXPECT_FALSE(log["timed_out"].get<bool>());
  ASSERT_EQ(log["results"].size(), 2u);
  EXPECT_TRUE(log["results"][0]["verified"].get<bool>()) << log["results"][0]["error"];
  EXPECT_EQ(log["results"][0]["record"]["message"], "done");
  EXPECT_FALSE(log["results"][1]["verified"].get<bool>());  // signed by another key
  // A count that is not reached times out.
  EXPECT_TRUE(server.wait({{"results", 3}}, 0)["timed_out"].get<bool>());
}

// The record rules the stand-in holds a Helper to, and its own intent hash
// of an envelope it sealed agreeing with the ledger's.
TEST(StandIn, ResultRecordRules) {
  support::StandIn server;
  auto proof = crypto::ed25519_from_seed(crypto::Bytes(32, 3)).value();
  ASSERT_TRUE(brain::announce_proof_key(server.url(), "test-token", proof.public_key).ok());
  core::Secret seal = jobseal::derive_seal_key(crypto::Bytes(32, 7));
  server.post("config", {{"seal_key", crypto::base64url_encode(crypto::x25519_public(seal.bytes()).value())}});
  envelope::KeyMap keys;
  auto k1 = crypto::base64url_decode(server.info()["keys"][0]["public_key"].get<std::string>()).value();
  std::copy(k1.begin(), k1.end(), keys["k1"].begin());
  const std::string text = server.build_step(
      {{"command", "media.job"}, {"arguments", {{"args", {"-i", "{project:a.mov}"}}, {"note", "caf\u00e9"}}},
       {"project_id", "P1"}});
  Json opened = jobseal::open_sealed(envelope::parse_envelope(text, keys).value(), seal).value();

  Json good = {{"code", "ok"}, {"data", Json::object()}, {"finished_at", 5}, {"message", "done"},
               {"ok", true}, {"proof_key_id", proof_key_id(proof)}, {"status", "succeeded"}, {"version", "1.0"},
               {"envelope_hash", textfmt::to_hex(crypto::sha256(crypto::view(text)))},
               {"intent_hash", ledger::intent_hash(opened)}};
  for (const char* m : {"device_id", "device_epoch", "job_id", "command_id", "sequence"}) good[m] = opened[m];
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* error;  // nullptr: verified
  };
  const Case cases[] = {
      {"a sound record", [](Json&) {}, nullptr},
      {"intent of another command", [](Json& r) { r["intent_hash"] = std::string(64, 'b'); },
       "intent_hash is not the envelope's"},
      {"intent of the outer, sealed envelope",
       [&](Json& r) { r["intent_hash"] = ledger::intent_hash(Json::parse(text)); },
       "intent_hash is not the envelope's"},
      {"another sequence", [](Json& r) { r["sequence"] = 2; }, "sequence is not the envelope's"},
      {"ok for a failure", [](Json& r) { r["status"] = "failed"; }, "ok does not follow the status"},
      {"ok false for Succeeded", [](Json& r) { r["status"] = "Succeeded"; r["ok"] = false; }, nullptr},
      {"a member missing", [](Json& r) { r.erase("finished_at"); }, "result members"},
      {"another proof key id", [](Json& r) { r["proof_key_id"] = "pk_x"; }, "proof_key_id does not name"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = good;
    c.change(r);
    ASSERT_EQ(post_result(server, signed_record(proof, r)), 200);
    auto got = server.wait({{"results", ++n}})["results"][n - 1];
    if (!c.error) {
      EXPECT_TRUE(got["verified"].get<bool>()) << got["error"];
    } else {
      EXPECT_FALSE(got["verified"].get<bool>());
      EXPECT_NE(got["error"].get<std::string>().find(c.error), std::string::npos) << got["error"];
    }
  }
}

}  // namespace

namespace {

// A test that aborts (an ASan report, a crash) never stops what it started.
// Here a forked copy of the test starts a child whose standard error is a
// pipe only that child keeps open, and ends without stopping it: the pipe's
// end shows that the child went too. Each case checks one way of being tied.
TEST(TestChildren, EndWhenTheTestProcessEnds) {
  struct Case {
    const char* name;
    std::function<core::Result<platform::Child>()> start;
  };
  auto plan_of = [](std::string program, std::vector<std::string> args) {
    platform::ChildPlan plan;
    plan.program = std::move(program);
    plan.args = std::move(args);
    plan.env = platform::current_environment();
    plan.stdout_mode = platform::Stream::kPipe;
    plan.stderr_mode = platform::Stream::kInherit;
    return plan;
  };
  const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/support/standin/standin_server.py";
  const Case cases[] = {
      // Started without any tie: the stand-in's own watch of its parent.
      {"stand-in, untied", [&] { return platform::system_spawner().start(plan_of("/usr/bin/python3", {script})); }},
      {"program started tied", [&] { return support::start_tied(plan_of("/bin/sleep", {"1000"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int err[2], report[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
      ::dup2(err[1], STDERR_FILENO);  // what the child inherits
      auto child = c.start();
      if (!child) ::_exit(1);
      // The stand-in is up once it printed its first line.
      char ch = 0;
      if (c.name[0] == 's')
        while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') {
        }
      pid_t pid = child->pid();
      (void)!::write(report[1], &pid, sizeof pid);
      ::_exit(0);  // no destructor runs, as in an abort
    }
    ::close(err[1]);
    ::close(report[1]);
    pid_t child_pid = -1;
    ASSERT_EQ(::read(report[0], &child_pid, sizeof child_pid), ssize_t(sizeof child_pid));
    ::close(report[0]);
    ASSERT_EQ(::waitpid(copy, nullptr, 0), copy);
    pollfd p{err[0], POLLIN, 0};
    char buf[256];
    bool ended = false;
    while (::poll(&p, 1, 120'000) == 1) {
      if (::read(err[0], buf, sizeof buf) <= 0) {
        ended = true;
        break;
      }
    }
    ::close(err[0]);
    EXPECT_TRUE(ended) << "the child outlived the process that started it";
    if (!ended) ::kill(child_pid, SIGKILL);
  }
}

}  // namespace
