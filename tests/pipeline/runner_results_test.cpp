/*
 * Checks the way from a finished command to a signed result record, and two text classifiers
 * beside it. Builders and the file command mapping turn answers and errors into outcomes with a
 * status, code, message and data. sign_result then joins such values with the command's envelope
 * into canonical JSON and signs it, failing when the canonical rules do not hold. The tests share
 * one fixed key and one fixed envelope, so expected ids and hashes can be written down or
 * recomputed.
 */
#include <gtest/gtest.h>

#include "core/canonjson.h"
#include "core/crypto.h"
#include "core/textfmt.h"
#include "pipeline/ledger.h"
#include "pipeline/runner.h"

namespace {

// The seed is fixed, so each call yields the same key pair and the ids derived from it can be
// compared with constants.
crypto::Ed25519Key zero_key() { return std::move(*crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 0))); }

// A complete command envelope. sign_result copies members such as device_id, device_epoch and
// sequence from it into the record, and project_id may be null.
core::Json envelope() {
  return core::Json{{"version", "1.0"},       {"device_id", "dev-1"}, {"device_epoch", 3},
                    {"job_id", "job-1"},      {"command_id", "c-1"},  {"sequence", 7},
                    {"project_id", nullptr},  {"command", "version.report"},
                    {"arguments", core::Json::object()}};
}

TEST(Outcomes, Builders) {
  std::string long_message(301, 'm');
  EXPECT_EQ(runner::error_outcome("failed", long_message, "x").message, std::string(300, 'm'));
  std::string wide;
  // The limit counts characters, not bytes: these 300 take 1200 bytes and all stay. Cutting at 300
  // bytes would keep only 75 of them.
  for (int i = 0; i < 300; ++i) wide += "\xF0\x9F\x8E\xAC";  // 300 four-byte characters
  EXPECT_EQ(runner::error_outcome("failed", wide, "x").message, wide);
  // The added "!" is character 301 and is the only thing dropped.
  EXPECT_EQ(runner::error_outcome("failed", wide + "!", "x").message, wide);

  auto b = runner::body_outcome("succeeded", "ok", std::string(400, 'l'), "");
  EXPECT_EQ(b.message.size(), 400u) << "body outcomes keep their message";
  EXPECT_EQ(b.data, (core::Json{{"body_sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));

  auto off = runner::switched_off_outcome();
  EXPECT_EQ(off.status, "interrupted");
  EXPECT_EQ(off.code, "interrupted");
  EXPECT_EQ(off.message, "paused: this PC was switched off, nothing is sent until it signs in again");
  // The data is an empty object and not null, so it can go into a record as it is.
  EXPECT_EQ(off.data, core::Json::object());
}

TEST(ProofKeyId, KnownAnswers) {
  // From an independent computation (Python, PyNaCl) for the seed of 32 zero bytes.
  auto key = zero_key();
  const std::string b64 = crypto::base64url_encode(key.public_key);
  EXPECT_EQ(b64, "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik");
  // The two ids take different inputs: proof_key_id hashes the base64url text of the key, while
  // update_pc_id gets the raw key bytes. Passing one form where the other belongs would give
  // another id.
  EXPECT_EQ(runner::proof_key_id(b64), "pk_52b289534aaa0c559a8edbd4ad0ff4f6");
  EXPECT_EQ(runner::update_pc_id(key.public_key), "139e3940e64b5491722088d9a0d74162");
}

TEST(SignResult, RecordVerifiesWithTheProofKey) {
  auto key = zero_key();
  // This text is deliberately not the JSON of envelope(). It shows that envelope_hash covers the
  // text as handed in, while intent_hash is computed from the parsed envelope.
  const std::string text = R"({"some":"envelope text"})";
  auto record = runner::sign_result(envelope(), text, key, "succeeded", "ok", "", {{"arch", "aarch64"}}, 1700000000);
  ASSERT_TRUE(record.ok()) << record.error().text;
  auto parsed = canonjson::decode_strict(*record);
  ASSERT_TRUE(parsed.ok()) << "the record must be canonical JSON";
  const core::Json& r = *parsed;
  // The count includes the signature, so adding or removing a record member has to be matched
  // here.
  EXPECT_EQ(r.size(), 16u);
  EXPECT_EQ(r["version"], "1.0");
  EXPECT_EQ(r["device_id"], "dev-1");
  EXPECT_EQ(r["device_epoch"], 3);
  EXPECT_EQ(r["sequence"], 7);
  EXPECT_EQ(r["envelope_hash"], textfmt::to_hex(crypto::sha256(crypto::view(text))));
  EXPECT_EQ(r["intent_hash"], ledger::intent_hash(envelope()));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["finished_at"], 1700000000);
  EXPECT_EQ(r["proof_key_id"], "pk_52b289534aaa0c559a8edbd4ad0ff4f6");

  core::Json unsigned_record = r;
  // A signature cannot cover itself, so it is taken out before the signed bytes are rebuilt.
  unsigned_record.erase("signature");
  std::string input = "Corvane.result.v1.0";
  // The signed input is the label, one zero byte, then the canonical JSON. The zero byte is pushed
  // separately because appending a C string stops at its first zero.
  input.push_back('\0');
  input += *canonjson::encode(unsigned_record);
  auto sig = crypto::base64url_decode(r["signature"].get<std::string>());
  // An Ed25519 signature is 64 bytes long; the check also keeps the dereference below from
  // touching a failed decode.
  ASSERT_TRUE(sig && sig->size() == 64);
  EXPECT_TRUE(crypto::ed25519_verify(key.public_key, crypto::view(input), *sig));
}

TEST(SignResult, OkOnlyForSucceededExactly) {
  auto key = zero_key();
  // The comparison is case-sensitive: "Succeeded" is still signed, but with ok set to false.
  for (const char* status : {"succeeded", "Succeeded", "failed", "refused", "interrupted"}) {
    SCOPED_TRACE(status);
    auto record = runner::sign_result(envelope(), "t", key, status, "ok", "", core::Json::object(), 1);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(core::Json::parse(*record)["ok"], std::string(status) == "succeeded");
  }
  // A finish time below zero is raised to 0, so -5 is recorded as 0 and signing goes on.
  auto before_1970 = runner::sign_result(envelope(), "t", key, "failed", "x", "", core::Json::object(), -5);
  EXPECT_EQ(core::Json::parse(*before_1970)["finished_at"], 0);
}

TEST(SignResult, OutcomesOutsideTheCanonicalRulesCannotBeSigned) {
  auto key = zero_key();
  struct Case {
    const char* name;
    std::string message;
    core::Json data;
  };
  // Signing fails here instead of shortening or rewriting the values. This matters for
  // body_outcome, which does not cut its message at 300 as error_outcome does, so an overlong one
  // would get as far as this check.
  const Case cases[] = {
      {"message over 2000 characters", std::string(2001, 'x'), core::Json::object()},
      {"capital key", "", {{"Body", 1}}},
      {"fraction", "", {{"ratio", 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(runner::sign_result(envelope(), "t", key, "succeeded", "ok", c.message, c.data, 1).ok());
  }
}

TEST(FileCommandOutcome, MapsAnswersAndErrors) {
  // The error's code is kept as it is and decides the status: path_denied and invalid_arguments
  // mean refused, while not_found means the command failed.
  auto denied = runner::file_command_outcome(runner::FileError{"path_denied", "no"});
  EXPECT_EQ(denied.status, "refused");
  EXPECT_EQ(denied.code, "path_denied");
  EXPECT_EQ(runner::file_command_outcome(runner::FileError{"invalid_arguments", "no"}).status, "refused");
  auto missing = runner::file_command_outcome(runner::FileError{"not_found", std::string(400, 'n')});
  EXPECT_EQ(missing.status, "failed");
  EXPECT_EQ(missing.message.size(), 300u);

  auto empty = runner::file_command_outcome(runner::FileAnswer{{{"files", 2}}, ""});
  EXPECT_EQ(empty.status, "succeeded");
  EXPECT_EQ(empty.data, (core::Json{{"files", 2}})) << "no body, no body_sha256";
  // With a body present, its hash is added beside the answer's own members, so "files" must
  // survive.
  auto body = runner::file_command_outcome(runner::FileAnswer{{{"files", 2}}, "abc"});
  EXPECT_EQ(body.body, "abc");
  EXPECT_EQ(body.data["body_sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(body.data["files"], 2);
}

TEST(Refusals, ClassifierAndPremiereLines) {
  // The decision is made from the error text alone. Status 401 or 403, a signature mismatch and
  // the two CV codes count as refusals, even though the CV lines read like a connection problem.
  // Status 503 and a failed connection do not.
  EXPECT_TRUE(runner::classify_refusal("proof key: https://x/v1/device/proof-key: status code 403"));
  EXPECT_TRUE(runner::classify_refusal("proof key: status code 401"));
  EXPECT_TRUE(runner::classify_refusal("trust bundle: signature does not match"));
  EXPECT_TRUE(runner::classify_refusal("CV-1007: Can't reach Corvane right now"));
  EXPECT_TRUE(runner::classify_refusal("CV-1002: Can't reach Corvane right now"));
  EXPECT_FALSE(runner::classify_refusal("the server refused: https://x: status code 503"));
  EXPECT_FALSE(runner::classify_refusal("proof key: Couldn't connect to server"));

  // A match needs the path inside an app bundle and a name that ends in a four-digit year or
  // "(Beta)"; two blanks before the year are accepted.
  const char* yes[] = {"/Applications/Adobe Premiere Pro 2024/Adobe Premiere Pro 2024.app/Contents/MacOS/Adobe Premiere Pro 2024",
                       "/A/Adobe Premiere Pro (Beta).app/Contents/MacOS/Adobe Premiere Pro (Beta)",
                       "/A/x.app/Contents/MacOS/Adobe Premiere Pro  2025"};
  // These fail in turn for a missing year, a two-digit year, a word after the year, a missing
  // bundle path and another program's name.
  const char* no[] = {"/A/x.app/Contents/MacOS/Adobe Premiere Pro",
                      "/A/x.app/Contents/MacOS/Adobe Premiere Pro 24",
                      "/A/x.app/Contents/MacOS/Adobe Premiere Pro 2024 Helper",
                      "Adobe Premiere Pro 2024",
                      "/A/x.app/Contents/MacOS/Adobe After Effects 2024"};
  for (const char* line : yes) EXPECT_TRUE(runner::is_premiere_line(line)) << line;
  for (const char* line : no) EXPECT_FALSE(runner::is_premiere_line(line)) << line;
}

}  // namespace
