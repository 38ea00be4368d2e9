#include "pipeline/http.h"

#include <gtest/gtest.h>

#include "support/standin.h"

namespace {

TEST(HttpDate, ReadsTheThreeForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      // The example date of RFC 9110 in its three forms.
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      // The named weekday must be the date's.
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Monday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Mon Nov  6 08:49:37 1994", std::nullopt},
      // Two-digit years: 00-69 are 2000-2069, 70-99 are 1970-1999.
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Tuesday, 31-Dec-69 23:59:59 GMT", 3155759999},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},  // before 1970
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Fri, 29 Feb 2023 12:00:00 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // names are case-sensitive
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},  // the caller trims
      {"", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::read_http_date(c.text), c.want);
  }
}

class AgentTest : public ::testing::Test {
 protected:
  support::StandIn server;
  http::Agent agent;
};

TEST_F(AgentTest, SendsHeadersAndBodyAndReadsTheAnswer) {
  http::Request req;
  req.method = "POST";
  req.url = server.url() + "/v1/device/proof-key";
  req.headers = {{"Authorization", "Bearer test-token"}, {"Content-Type", "application/json"}};
  req.body = R"({"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
  auto r = agent.send(req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok": true})");
  EXPECT_TRUE(r->header("date").has_value());  // names compare without case
  EXPECT_EQ(r->header("content-type"), "application/json");
  auto log = server.log();
  ASSERT_EQ(log["requests"].size(), 1u);
  EXPECT_EQ(log["requests"][0]["authorization"], "Bearer test-token");
  EXPECT_EQ(log["requests"][0]["body"], req.body);
}

TEST_F(AgentTest, StatusFailureNamesTheAddressAndKeepsTheBody) {
  server.post("fail", {{"path", "/v1/device/steps"}, {"status", 503}, {"body", {{"detail", "busy"}}}});
  http::Request req;
  req.url = server.url() + "/v1/device/steps";
  auto a = agent.fetch(req);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.failure().answered);
  EXPECT_EQ(a.failure().status, 503);
  EXPECT_EQ(a.failure().text, server.url() + "/v1/device/steps: status code 503");
  EXPECT_EQ(a.failure().body, R"({"detail": "busy"})");
}

TEST_F(AgentTest, NoAnswerIsAFailureWithTheClientsText) {
  server.post("down", {{"down", true}, {"mode", "close"}});
  http::Request req;
  req.url = server.url() + "/v1/device/steps";
  auto a = agent.fetch(req);
  ASSERT_FALSE(a.ok());
  EXPECT_FALSE(a.failure().answered);
  EXPECT_FALSE(a.failure().text.empty());
}

TEST_F(AgentTest, AnOversizedAnswerIsRefused) {
  http::AgentOptions opts;
  opts.max_body_bytes = 100;
  http::Agent small(opts);
  server.post("fail", {{"path", "/big"}, {"status", 200}, {"body", std::string(500, 'x')}});
  http::Request req;
  req.url = server.url() + "/big";
  auto r = small.send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, http::kTooBig);
}

TEST(Agent, RefusedConnectionIsAFailure) {
  // A port nobody listens on: the stand-in's, after it stopped.
  std::string url;
  {
    support::StandIn s;
    url = s.url();
  }
  http::Agent agent;
  http::Request req;
  req.url = url + "/v1/device/steps";
  auto a = agent.fetch(req);
  ASSERT_FALSE(a.ok());
  EXPECT_FALSE(a.failure().answered);
}

}  // namespace
