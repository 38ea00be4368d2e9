/*
 * Checks how the client side talks to the server: which addresses it accepts, which headers it
 * sends, and how it announces its two public keys. The address and header tests need no server.
 * The announcement tests run against a local test server, whose log shows what arrived and which
 * can be told to fail or go down. The proof key is announced first, because the seal key
 * announcement is signed with it and names it. The last test fixes the error texts, which callers
 * get back as they are.
 */
#include "pipeline/brain.h"

#include <gtest/gtest.h>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/textfmt.h"
#include "pipeline/jobseal.h"
#include "support/standin.h"

namespace {

TEST(ServerAddress, Rule) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://corvane.test", "https://corvane.test"},
      {"https://corvane.test/", "https://corvane.test"},
      {"https://corvane.test///", "https://corvane.test"},
      {"https://corvane.test:8443/api/", "https://corvane.test:8443/api"},
      {"https://", nullptr},  // becomes "https:" once the slashes go
      {"/", nullptr},
      {"", nullptr},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://localhost:", "http://localhost:"},  // the port part may be empty
      {"http://127.0.0.1", nullptr},               // plain http needs a port part
      {"http://localhost/", nullptr},
      {"http://localhost.evil.test:80", nullptr},
      {"http://127.0.0.10:80", nullptr},
      {"http://corvane.test", nullptr},
      {"HTTPS://corvane.test", nullptr},  // case-sensitive
      {"ftp://corvane.test", nullptr},
      {"https://corvane .test", nullptr},
      {"https://corvane.test\t", nullptr},
      {"https://corvane.test\xc2\xa0", nullptr},      // U+00A0 no-break space
      {"https://corvane.test\xe3\x80\x80", nullptr},  // U+3000 ideographic space
      {"https://corvane.test\xff", nullptr},          // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = brain::check_server_address(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, c.want);
    } else {
      // Every refusal gives this one text, whether the scheme, a blank or broken UTF-8 was the
      // cause.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, "the server address must start with https://");
    }
  }
}

// The order is part of the check: headers are looked up by position, not by name.
TEST(ClientHeader, AuthorizationThenTheProgramsHeader) {
  http::Request req;
  brain::client_header(req, "Bearer tok");
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[0].name, "Authorization");
  EXPECT_EQ(req.headers[0].value, "Bearer tok");
  EXPECT_EQ(req.headers[1].name, "x-corvane-helper-app");
  EXPECT_EQ(req.headers[1].name.size(), 20u);
  // The digest is the SHA-256 of this very program (the test binary).
  const std::string& digest = brain::program_digest();
  EXPECT_EQ(digest.size(), 64u);
  // Three parts joined by semicolons: version, platform and digest. The version is written out
  // here, so this line and the one in the announcement test change along with the program's
  // version.
  EXPECT_EQ(req.headers[1].value, "0.5.9;mac;" + digest);
}

class AnnounceTest : public ::testing::Test {
 protected:
  support::StandIn server;
  // A fixed seed, 32 bytes of 7, gives the same key pair on each run.
  crypto::Ed25519Key proof = crypto::ed25519_from_seed(crypto::Bytes(32, 7)).value();
};

TEST_F(AnnounceTest, ProofKeyThenSealKeyAreTakenByTheServer) {
  // The extra slash is deliberate. It has to go before the path is added, or the logged path would
  // not equal kPathProofKey below.
  auto a = brain::announce_proof_key(server.url() + "/", "test-token", proof.public_key);
  ASSERT_TRUE(a.ok()) << a.error().text;
  EXPECT_EQ((*a)["ok"], true);

  // The first 32 bytes of the secret key are its seed. As the seal key is derived from them, the
  // same proof key gives the same seal key again.
  core::Secret seal = jobseal::derive_seal_key(proof.secret_key.bytes().first(32));
  // The server checks that this names the proof key: "pk_" and the hex of
  // the first 16 bytes of the SHA-256 of its base64url text.
  auto d = crypto::sha256(crypto::view(crypto::base64url_encode(proof.public_key)));
  // 16 bytes make 32 hex digits, so the id is 35 characters long with its "pk_".
  std::string proof_key_id = "pk_" + textfmt::to_hex(std::span(d).first(16));
  auto ann = jobseal::sign_seal_key_announcement(seal, proof, "dev-1", 1, proof_key_id);
  ASSERT_TRUE(ann.ok()) << ann.error().text;
  auto s = brain::announce_seal_key(server.url(), "test-token", *ann);
  ASSERT_TRUE(s.ok()) << s.error().text;

  auto log = server.log();
  ASSERT_EQ(log["seal_keys"].size(), 1u);
  // The server's own verdict on the signature; its error text is printed if the check fails.
  EXPECT_TRUE(log["seal_keys"][0]["verified"].get<bool>()) << log["seal_keys"][0]["error"];
  EXPECT_EQ(log["proof_keys"][0], crypto::base64url_encode(proof.public_key));
  const auto& req = log["requests"][0];
  EXPECT_EQ(req["path"], std::string(constants::kPathProofKey));
  EXPECT_EQ(req["authorization"], "Bearer test-token");
  EXPECT_EQ(req["client_header"], "0.5.9;mac;" + brain::program_digest());
  EXPECT_EQ(req["content_type"], "application/json");
  // The seal key the server now seals to is the public half of ours.
  EXPECT_EQ(server.info()["seal_key"], crypto::base64url_encode(crypto::x25519_public(seal.bytes()).value()));
}

TEST_F(AnnounceTest, FailureTexts) {
  struct Case {
    const char* name;
    core::Json fail;  // the stand-in's /_test/fail call, or null
    std::string token;
    std::string want;
  };
  const std::string url = server.url() + std::string(constants::kPathProofKey);
  // The server's CV code is found under "detail" as well as under "code", and then leads the text
  // without "proof key: " in front. Other failures start with that prefix.
  const Case cases[] = {
      {"switched off", {{"path", constants::kPathProofKey}, {"status", 403}, {"body", {{"detail", "CV-1007"}}}},
       "test-token", "CV-1007: Can't reach Corvane right now"},
      {"refused program", {{"path", constants::kPathProofKey}, {"status", 403}, {"body", {{"code", "CV-1002"}}}},
       "test-token", "CV-1002: Can't reach Corvane right now"},
      {"not signed in", nullptr, "other-token", "proof key: " + url + ": status code 401"},
      {"not JSON", {{"path", constants::kPathProofKey}, {"status", 200}, {"body", "<html>"}}, "test-token",
       "proof key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without a prepared failure relies on the server itself, which answers 401 to a
    // token it does not know.
    if (!c.fail.is_null()) server.post("fail", c.fail);
    auto r = brain::announce_proof_key(server.url(), c.token, proof.public_key);
    ASSERT_FALSE(r.ok());
    // Compares only the beginning, so a case can leave the rest open, as "not JSON" does after its
    // prefix.
    EXPECT_EQ(r.error().text.substr(0, c.want.size()), c.want);
  }
  auto bad = brain::announce_proof_key("http://example.test", "t", proof.public_key);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "the server address must start with https://");
  // Comes last because the server stays down from here on.
  server.post("down", {{"down", true}});
  auto down = brain::announce_seal_key(server.url(), "test-token", "{}");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text.rfind("seal key: ", 0), 0u) << down.error().text;
}

}  // namespace
