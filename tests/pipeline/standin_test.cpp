// The stand-in server's own checks that other tests rely on: it verifies the
// result records it receives, answers them as told, and lets a test wait
// for what the Helper sends without sleeping.
#include "support/standin.h"

#include <gtest/gtest.h>

#include "core/canonjson.h"
#include "core/constants.h"
#include "core/textfmt.h"
#include "pipeline/brain.h"
#include "pipeline/envelope.h"

namespace {

using core::Json;

std::string signed_record(const crypto::Ed25519Key& key, Json record) {
  std::string input = envelope::signing_input("Corvane.result.v1.0", canonjson::encode(record).value());
  record["signature"] = crypto::base64url_encode(crypto::ed25519_sign(key, crypto::view(input)));
  return canonjson::encode(record).value();
}

TEST(StandIn, ChecksResultsAndAnswersAsTold) {
  support::StandIn server;
  auto proof = crypto::ed25519_from_seed(crypto::Bytes(32, 3)).value();
  ASSERT_TRUE(brain::announce_proof_key(server.url(), "test-token", proof.public_key).ok());
  Json record = {{"code", "ok"},        {"command_id", "c1"},          {"data", Json::object()},
                 {"device_epoch", 1},   {"device_id", "dev-1"},        {"envelope_hash", std::string(64, 'a')},
                 {"finished_at", 1},    {"intent_hash", std::string(64, 'b')}, {"job_id", "j1"},
                 {"message", "done"},   {"ok", true},                  {"proof_key_id", "pk_x"},
                 {"sequence", 1},       {"status", "succeeded"},       {"version", "1.0"}};
  server.post("result_statuses", {{"statuses", {503}}});
  http::Agent agent;
  auto post = [&](const std::string& result) {
    http::Request req;
    req.method = "POST";
    req.url = server.url() + std::string(constants::kPathResults);
    brain::client_header(req, "Bearer test-token");
    req.body = core::compact(Json{{"body", "b"}, {"result", result}});
    return agent.send(req).value().status;
  };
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

}  // namespace
