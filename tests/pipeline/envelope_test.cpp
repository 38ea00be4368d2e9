/*
 * Checks the parser of signed command envelopes: what it accepts and which text it gives for each
 * refusal. The tests build a valid envelope, change it, and encode it in canonical form with an
 * Ed25519 signature. Changing a member before signing tests the rule for that member, since the
 * signature still fits; changing it afterwards tests the signature. Several cases break two rules
 * at once or sit exactly on a limit, so they also fix the order of the checks and the edges of the
 * ranges.
 */
#include "pipeline/envelope.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/canonjson.h"

namespace {

using core::Json;

// The same fill byte gives the same key pair, so key_of(1) and key_of(2) are two fixed, different
// signers.
crypto::Ed25519Key key_of(std::uint8_t fill) {
  return crypto::ed25519_from_seed(crypto::Bytes(32, fill)).value();
}

// The 13 members that get signed; sign() adds the signature as the fourteenth. The times are small
// fixed numbers, which works because parse_envelope is given no current time and only compares the
// two with each other.
Json base_envelope() {
  return Json{{"arguments", {{"n", 1}}},
              {"command", "media.job"},
              {"command_id", "cmd-1"},
              {"device_epoch", 3},
              {"device_id", "dev-1"},
              {"expires_at", 1000300},
              {"issued_at", 1000000},
              {"job_id", "job-1"},
              {"key_id", "k1"},
              {"nonce", crypto::base64url_encode(crypto::Bytes(16, 1))},
              {"project_id", nullptr},
              {"sequence", 1},
              {"version", "1.0"}};
}

// The canonical text of `env` with its signature by `key` added.
std::string sign(Json env, const crypto::Ed25519Key& key) {
  // The signature covers the envelope without itself, so an old one must go before the text to
  // sign is made. `env` is a copy, and the caller's envelope stays unsigned.
  env.erase("signature");
  // The label is part of the signed bytes. It has to be the same one the parser uses, or no
  // signature here would match.
  std::string input = envelope::signing_input("Corvane.command.v1.0", canonjson::encode(env).value());
  env["signature"] = crypto::base64url_encode(crypto::ed25519_sign(key, crypto::view(input)));
  return canonjson::encode(env).value();
}

class EnvelopeTest : public ::testing::Test {
 protected:
  crypto::Ed25519Key k1 = key_of(1);
  // Knows only "k1". Another key_id is refused as unknown, even if the signature itself is good.
  envelope::KeyMap keys = {{"k1", k1.public_key}};
};

TEST_F(EnvelopeTest, AcceptsAValidEnvelope) {
  auto r = envelope::parse_envelope(sign(base_envelope(), k1), keys);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->size(), 14u);
  EXPECT_EQ((*r)["command"], "media.job");
  EXPECT_TRUE(r->contains("signature"));
}

// Each case changes one valid envelope and then signs it, so a refusal comes from the member rule
// and not from the signature. Cases without a word mark the last accepted value, such as a
// device_id of 64 characters next to one of 65.
TEST_F(EnvelopeTest, MemberRules) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;  // applied before signing
    const char* word;                   // nullptr: accepted
  };
  const std::string id64(64, 'a'), cmd48(48, 'c');
  // Some cases fix the order of checks. "k.1" is both malformed and unknown, and the form is
  // reported. An expires_at of -5 also lies before issued_at, but its range is reported first. The
  // top sequence, 9007199254740991, is 2^53 - 1, the largest integer up to which a double holds
  // each whole number exactly.
  const Case cases[] = {
      {"fifteenth member", [](Json& e) { e["extra"] = 1; }, "missing or unknown envelope fields"},
      {"no nonce", [](Json& e) { e.erase("nonce"); }, "missing or unknown envelope fields"},
      {"version 1.1", [](Json& e) { e["version"] = "1.1"; }, "unknown protocol version"},
      {"version checked first",
       [](Json& e) {
         // Two members are wrong here; the version must be the one reported.
         e["version"] = "2";
         e["device_id"] = "";
       },
       "unknown protocol version"},
      {"device_id of 64", [&](Json& e) { e["device_id"] = id64; }, nullptr},
      {"device_id of 65", [&](Json& e) { e["device_id"] = id64 + "a"; }, "bad device_id"},
      {"device_id empty", [](Json& e) { e["device_id"] = ""; }, "bad device_id"},
      {"device_id with a dot", [](Json& e) { e["device_id"] = "dev.1"; }, "bad device_id"},
      {"device_id a number", [](Json& e) { e["device_id"] = 5; }, "bad device_id"},
      {"job_id with a blank", [](Json& e) { e["job_id"] = "job 1"; }, "bad job_id"},
      {"command_id with a slash", [](Json& e) { e["command_id"] = "a/b"; }, "bad command_id"},
      {"key_id with a dot, key unknown too", [](Json& e) { e["key_id"] = "k.1"; }, "bad key_id"},
      {"project_id an id", [](Json& e) { e["project_id"] = "Client_Shoot-1"; }, nullptr},
      {"project_id empty", [](Json& e) { e["project_id"] = ""; }, "bad project_id"},
      {"command of 48", [&](Json& e) { e["command"] = cmd48; }, nullptr},
      {"command of 49", [&](Json& e) { e["command"] = cmd48 + "c"; }, "bad command name"},
      {"command with a slash", [](Json& e) { e["command"] = "media/job"; }, "bad command name"},
      {"command with a blank", [](Json& e) { e["command"] = "media job"; }, "bad command name"},
      {"arguments an array", [](Json& e) { e["arguments"] = Json::array(); }, "arguments must be an object"},
      {"device_epoch 0", [](Json& e) { e["device_epoch"] = 0; }, "bad device_epoch"},
      {"device_epoch a text", [](Json& e) { e["device_epoch"] = "3"; }, "bad device_epoch"},
      {"sequence at the top", [](Json& e) { e["sequence"] = 9007199254740991; }, nullptr},
      {"sequence 0", [](Json& e) { e["sequence"] = 0; }, "bad sequence"},
      {"issued_at 0",
       [](Json& e) {
         // Zero is a valid issue time, unlike for sequence and device_epoch, which start at 1. An
         // expiry of 1 is the smallest that still lies after it.
         e["issued_at"] = 0;
         e["expires_at"] = 1;
       },
       nullptr},
      {"issued_at negative", [](Json& e) { e["issued_at"] = -1; }, "bad issued_at"},
      {"expires_at negative", [](Json& e) { e["expires_at"] = -5; }, "bad expires_at"},
      {"expires when issued", [](Json& e) { e["expires_at"] = e["issued_at"]; }, "expires before it is issued"},
      {"nonce of 15 bytes", [](Json& e) { e["nonce"] = crypto::base64url_encode(crypto::Bytes(15, 1)); },
       "bad base64url length"},
      {"nonce with padding", [](Json& e) { e["nonce"] = e["nonce"].get<std::string>() + "=="; }, "bad base64url"},
      {"nonce a number", [](Json& e) { e["nonce"] = 7; }, "bad base64url"},
      {"unknown key", [](Json& e) { e["key_id"] = "k2"; }, "unknown signing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json env = base_envelope();
    c.change(env);
    // Signed with k1 whatever key_id says, so the "unknown key" case fails on the lookup of "k2".
    auto r = envelope::parse_envelope(sign(env, k1), keys);
    if (c.word) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.word);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().text;
    }
  }
}

TEST_F(EnvelopeTest, TextAndSignatureRules) {
  const std::string good = sign(base_envelope(), k1);
  // Changes a member of the signed text but keeps the old signature. The result is encoded
  // canonically again; otherwise the canonical form check would refuse it before the signature is
  // looked at.
  auto with = [&](std::string_view member, const Json& value) {
    Json e = core::parse_json(good).value();
    e[std::string(member)] = value;
    return canonjson::encode(e).value();
  };
  struct Case {
    const char* name;
    std::string text;
    envelope::KeyMap keys;
    const char* word;
  };
  std::string blank = good;
  // Puts a blank after the first colon. The JSON still means the same, but its bytes are no longer
  // the canonical ones.
  blank.insert(blank.find(':') + 1, " ");
  // Each case has its own key map, so that the last one can offer no keys. The 63 byte signature
  // is one short of the 64 that Ed25519 uses, and is refused for its length before any matching.
  const Case cases[] = {
      {"a JSON array", "[1]", keys, "missing or unknown envelope fields"},
      {"not canonical", blank, keys, "not in canonical form"},
      {"changed after signing", with("job_id", "job-2"), keys, "signature does not match"},
      {"arguments changed after signing", with("arguments", Json::object()), keys, "signature does not match"},
      {"signed by another key", sign(base_envelope(), key_of(2)), keys, "signature does not match"},
      {"signature not a text", with("signature", 1), keys, "bad base64url"},
      {"signature too short", with("signature", crypto::base64url_encode(crypto::Bytes(63, 0))), keys,
       "bad base64url length"},
      {"no keys at all", good, {}, "unknown signing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = envelope::parse_envelope(c.text, c.keys);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.word);
  }
}

TEST_F(EnvelopeTest, SizeLimitIsTestedFirst) {
  // Pad the arguments so that the signed text is exactly 65536 bytes.
  Json env = base_envelope();
  Json args = Json::object();
  // 32 members named p100 to p131 with 1990 characters each make 63680 bytes of text, which leaves
  // a gap below the limit for the last pad to fill.
  for (int i = 0; i < 32; ++i) args["p" + std::to_string(100 + i)] = std::string(1990, 'x');
  env["arguments"] = args;
  size_t len = sign(env, k1).size();
  ASSERT_LT(len, 65536u);
  // The new member costs 9 bytes, the length of ,"pad":"" with its comma, plus its text. Signing
  // again does not shift the total, because a signature always encodes to the same number of
  // characters.
  args["pad"] = std::string(65536 - len - std::string(R"(,"pad":"")").size(), 'y');
  env["arguments"] = args;
  std::string exact = sign(env, k1);
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(envelope::parse_envelope(exact, keys).ok());

  // One more character makes 65537 bytes. The envelope is signed again and otherwise valid, so its
  // size is all that is left to refuse.
  args["pad"] = args["pad"].get<std::string>() + "y";
  env["arguments"] = args;
  auto over = envelope::parse_envelope(sign(env, k1), keys);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text, "command too big");
  // Not even decoded: garbage of that size gets the same word.
  EXPECT_EQ(envelope::parse_envelope(std::string(65537, '{'), keys).error().text, "command too big");
}

}  // namespace
