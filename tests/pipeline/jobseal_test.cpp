#include "pipeline/jobseal.h"

#include <gtest/gtest.h>

#include "core/canonjson.h"
#include "core/textfmt.h"
#include "pipeline/envelope.h"
#include "support/standin.h"

namespace {

using core::Json;

// The known answers below were computed for this seed, so changing it invalidates them.
const crypto::Bytes kSeed(32, 7);

TEST(SealKey, DerivedFromTheProofSeed) {
  // Known answer worked out with an independent HKDF (the stand-in's library).
  core::Secret k = jobseal::derive_seal_key(kSeed);
  EXPECT_EQ(textfmt::to_hex(k.bytes()), "64df6352ed4a671fd01a67acfa088005a0f9b251c10454bc86c23f4f71950a3c");
  EXPECT_EQ(crypto::base64url_encode(crypto::x25519_public(k.bytes()).value()),
            "IqIsMu72_lvRXvoCNe3syxEm5_AJj2RNAtISTl4atFs");
  // A second derivation must give the same key: nothing random goes into it, so the key can be
  // derived again whenever it is needed.
  EXPECT_EQ(textfmt::to_hex(jobseal::derive_seal_key(kSeed).bytes()), textfmt::to_hex(k.bytes()));
}

TEST(SealKey, AnnouncementTextAndSignature) {
  auto proof = crypto::ed25519_from_seed(kSeed).value();
  core::Secret seal = jobseal::derive_seal_key(kSeed);
  auto text = jobseal::sign_seal_key_announcement(seal, proof, "dev-1", 4, "pk_abc");
  ASSERT_TRUE(text.ok()) << text.error().text;
  // The members stand in sorted order and "signature" sorts last, so all the text before its value
  // can be compared as one fixed prefix.
  const std::string prefix =
      R"({"device_epoch":4,"device_id":"dev-1","proof_key_id":"pk_abc","seal_key":"IqIsMu72_lvRXvoCNe3syxEm5_AJj2RNAtISTl4atFs","signature":")";
  ASSERT_EQ(text->substr(0, prefix.size()), prefix);
  // A 64-byte signature is 512 bits, which take 86 base64url characters without padding; the 2 are
  // the closing quote and brace.
  EXPECT_EQ(text->size(), prefix.size() + 86 + 2);
  Json ann = core::parse_json(*text).value();
  auto sig = crypto::base64url_decode(ann["signature"].get<std::string>()).value();
  ann.erase("signature");
  // The signed bytes are a fixed label, one zero byte and the canonical text without the signature
  // member. The zero is built with an explicit length, because inside a plain literal it would end
  // the string.
  std::string input = "Corvane.sealkey.v1.0" + std::string(1, '\0') + canonjson::encode(ann).value();
  EXPECT_TRUE(crypto::ed25519_verify(proof.public_key, crypto::view(input), sig));
  // A value outside the canonical rules is refused with the encoder's word.
  auto bad = jobseal::sign_seal_key_announcement(seal, proof, "dev-1", std::int64_t(1) << 60, "pk_abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "integer out of range");
}

// Envelopes sealed by the stand-in (its own HKDF, X25519, AEAD and zlib),
// opened here.
class OpenSealedTest : public ::testing::Test {
 protected:
  // The server must know the public seal key before it builds a step. Its own signing key goes
  // into keys under "k1", where parse_envelope looks for it.
  void SetUp() override {
    server.post("config", {{"seal_key", crypto::base64url_encode(crypto::x25519_public(seal.bytes()).value())}});
    auto k1 = crypto::base64url_decode(server.info()["keys"][0]["public_key"].get<std::string>()).value();
    std::copy(k1.begin(), k1.end(), keys["k1"].begin());
  }
  // The verified envelope of a spec built by the stand-in.
  Json read(Json spec) {
    // This function returns a value, so ASSERT cannot be used; after a failed check it returns a
    // null Json.
    auto env = envelope::parse_envelope(server.build_step(std::move(spec)), keys);
    EXPECT_TRUE(env.ok()) << env.error().text;
    return env.ok() ? *env : Json();
  }
  core::Result<Json> open(Json spec) { return jobseal::open_sealed(read(std::move(spec)), seal); }

  support::StandIn server;
  // Set by its initialiser, so it is ready when SetUp sends its public half to the server.
  core::Secret seal = jobseal::derive_seal_key(kSeed);
  envelope::KeyMap keys;
};

TEST_F(OpenSealedTest, GivesTheEffectiveEnvelope) {
  Json spec = {{"command", "version.report"}, {"arguments", {{"detail", "full"}, {"n", 3}}}, {"project_id", "P_1"}};
  // Read apart from opening, so that the outer envelope is still there to compare with the result.
  Json env = read(spec);
  auto r = jobseal::open_sealed(env, seal);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ((*r)["command"], "version.report");
  EXPECT_EQ((*r)["arguments"], spec["arguments"]);
  // The command and arguments come out of the box, while these members must still be the outer
  // envelope's.
  for (const char* m : {"signature", "nonce", "command_id", "job_id", "sequence", "project_id"})
    EXPECT_EQ((*r)[m], env[m]) << m;
  // A box given as several strings opens the same way.
  auto chunked = open({{"command", "version.report"}, {"arguments", spec["arguments"]}, {"faults", {"box_chunks"}}});
  ASSERT_TRUE(chunked.ok()) << chunked.error().text;
  EXPECT_EQ((*chunked)["arguments"], spec["arguments"]);
}

TEST_F(OpenSealedTest, Refusals) {
  struct Case {
    const char* name;
    Json spec;
    const char* word;
  };
  // Three stages show in the words. A wrong shape, outside or inside, gives "bad sealed command".
  // "AAAA" is valid base64url but decodes to 3 bytes, so it fails by length. Wrong key, wrong
  // context and bad compression share one text. The seal_context rows show that the box is bound
  // to five envelope members: changing one of them is enough to keep it shut.
  const Case cases[] = {
      {"fifth member", {{"sealed_extra", {{"x", 1}}}}, "bad sealed command"},
      {"version 2", {{"sealed_v", 2}}, "bad sealed command"},
      {"box holds a number", {{"sealed_extra", {{"box", {"abc", 1}}}}}, "bad sealed command"},
      {"empty box", {{"sealed_extra", {{"box", Json::array()}}}}, "sealed command does not open"},
      {"epk a number", {{"sealed_extra", {{"epk", 5}}}}, "bad base64url"},
      {"epk short", {{"sealed_extra", {{"epk", "AAAA"}}}}, "bad base64url length"},
      {"nonce short", {{"sealed_extra", {{"nonce", "AAAA"}}}}, "bad base64url length"},
      {"sealed to another key", {{"faults", {"wrong_seal"}}}, "sealed command does not open"},
      {"for another command_id", {{"faults", {"seal_context:command_id"}}}, "sealed command does not open"},
      {"for another device_epoch", {{"faults", {"seal_context:device_epoch"}}}, "sealed command does not open"},
      {"for another device_id", {{"faults", {"seal_context:device_id"}}}, "sealed command does not open"},
      {"for another job_id", {{"faults", {"seal_context:job_id"}}}, "sealed command does not open"},
      {"for another project_id", {{"faults", {"seal_context:project_id"}}}, "sealed command does not open"},
      {"not zlib", {{"raw_plaintext", crypto::base64url_encode(crypto::view("{}"))}}, "sealed command does not open"},
      {"inner command sealed", {{"inner_text", R"({"arguments":{},"command":"sealed"})"}}, "bad sealed command"},
      {"inner third member", {{"inner_text", R"({"arguments":{},"command":"a","x":1})"}}, "bad sealed command"},
      {"inner arguments a list", {{"inner_text", R"({"arguments":[],"command":"a"})"}}, "bad sealed command"},
      {"inner bad command", {{"inner_text", R"({"arguments":{},"command":"a b"})"}}, "bad sealed command"},
      {"inner not canonical", {{"inner_text", R"({"command":"a","arguments":{}})"}}, "not in canonical form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // open also expects the envelope to verify, so each refusal here comes from open_sealed and
    // not from the signature.
    auto r = open(c.spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.word);
  }
}

TEST_F(OpenSealedTest, InflatedSizeLimit) {
  // A canonical inner text of exactly 65536 bytes opens; one more byte is too big.
  Json args = Json::object();
  // The names p100 to p131 are equally long, so each member takes 2009 characters. With 31 commas
  // and the 30 characters around them, the inner text comes to 64349.
  for (int i = 0; i < 32; ++i) args["p" + std::to_string(100 + i)] = std::string(2000, 'x');
  Json inner = {{"arguments", args}, {"command", "a"}};
  size_t len = canonjson::encode(inner).value().size();
  // Fills up to the limit: 65536 less 64349 less the 9 characters of ,"pad":"" leaves 1178 for the
  // value.
  args["pad"] = std::string(65536 - len - std::string(R"(,"pad":"")").size(), 'y');
  inner["arguments"] = args;
  std::string exact = canonjson::encode(inner).value();
  ASSERT_EQ(exact.size(), 65536u);
  auto ok = open({{"inner_text", exact}});
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ((*ok)["arguments"]["pad"], args["pad"]);

  // One more character makes 65537, still canonical, so the size alone causes the refusal.
  args["pad"] = args["pad"].get<std::string>() + "y";
  inner["arguments"] = args;
  auto big = open({{"inner_text", canonjson::encode(inner).value()}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text, "sealed command too big");
}

}  // namespace
