/*
 * Exercises the HTTP date reader and the HTTP agent against servers that run on the local machine.
 * The date cases call the reader directly. The agent cases build an http::Request for the server's
 * url, pass it to send, fetch or stream, and check the result and sometimes the server's own
 * record of the request. stream hands back an error status as an ordinary response, while fetch
 * turns it into a failure that carries status and body. The streaming cases add callbacks for
 * body, headers and progress, and the status a callback returns decides whether the transfer goes
 * on.
 */
#include "pipeline/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "core/crypto.h"
#include "core/textfmt.h"
#include "support/fakeclock.h"
#include "support/peer.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

// The reader gives seconds since 1970, or nullopt for text it refuses. It matches strictly: a
// missing leading zero, a trailing space or another zone name is enough for a refusal.
TEST(HttpDate, ReadsTheThreeForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Two rows worked out: year 69 is read as 2069, so its last second is 3155759999, one less than
  // 36525 days of 86400 s. Second 60 is accepted and counts on into the next minute, so 23:59:60
  // on 31 Dec 2016 equals midnight of 1 Jan 2017; second 61 is refused.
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
    // All rows share one assertion line, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::read_http_date(c.text), c.want);
  }
}

// gtest builds this fixture anew for each test, so a fault posted to the server in one test does
// not carry over to the next. The agent is declared after the server and is therefore destroyed
// before it.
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
  // The log holds the request as the server received it, so the checks below cover what was really
  // sent and not just what was put into req.
  auto log = server.log();
  // This must stop the test on a mismatch, because the next lines index element 0.
  ASSERT_EQ(log["requests"].size(), 1u);
  EXPECT_EQ(log["requests"][0]["authorization"], "Bearer test-token");
  EXPECT_EQ(log["requests"][0]["body"], req.body);
}

TEST_F(AgentTest, StatusFailureNamesTheAddressAndKeepsTheBody) {
  // Primes the server to answer this one path with 503 and a JSON body; the request below then
  // needs nothing special to provoke the failure.
  server.post("fail", {{"path", "/v1/device/steps"}, {"status", 503}, {"body", {{"detail", "busy"}}}});
  http::Request req;
  req.url = server.url() + "/v1/device/steps";
  auto a = agent.fetch(req);
  ASSERT_FALSE(a.ok());
  // answered tells an error status from a transfer that got no response: it is true here and false
  // in the two tests where the connection is closed or refused.
  EXPECT_TRUE(a.failure().answered);
  EXPECT_EQ(a.failure().status, 503);
  EXPECT_EQ(a.failure().text, server.url() + "/v1/device/steps: status code 503");
  // The body is kept byte for byte, so the space after the colon counts in this comparison.
  EXPECT_EQ(a.failure().body, R"({"detail": "busy"})");
}

TEST_F(AgentTest, NoAnswerIsAFailureWithTheClientsText) {
  server.post("down", {{"down", true}, {"mode", "close"}});
  http::Request req;
  req.url = server.url() + "/v1/device/steps";
  auto a = agent.fetch(req);
  ASSERT_FALSE(a.ok());
  EXPECT_FALSE(a.failure().answered);
  // Just the presence of a text is checked, since its wording is not fixed by this test.
  EXPECT_FALSE(a.failure().text.empty());
}

TEST_F(AgentTest, AnOversizedAnswerIsRefused) {
  http::AgentOptions opts;
  opts.max_body_bytes = 100;
  // The size limit is given at construction, so a second agent is needed; the fixture's agent
  // keeps its default options.
  http::Agent small(opts);
  // The status is 200, so nothing but the size (500 characters against a limit of 100) can make
  // the request fail.
  server.post("fail", {{"path", "/big"}, {"status", 200}, {"body", std::string(500, 'x')}});
  http::Request req;
  req.url = server.url() + "/big";
  auto r = small.send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, http::kTooBig);
}

// A plain TEST and not AgentTest, because the fixture would keep a server of its own running for
// the whole test.
TEST(Agent, RefusedConnectionIsAFailure) {
  // A port nobody listens on: the stand-in's, after it stopped.
  std::string url;
  {
    support::StandIn s;
    // The url is copied to the outer string, as s is destroyed at the end of this block and the
    // request is sent after that.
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

// --- Streamed transfers against the stand-in of an outside host ------------

namespace {

// The bytes that upload_host.py's /bytes/<n> sends: byte i is i % 251.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The period of 251 does not divide any power of two, so a lost, repeated or swapped block of
  // such a size shows up as a mismatch. For example, byte 251 is 0 again while byte 256 is 5.
  // Values above 127 may turn negative in a signed char, but the stored byte is the same.
  for (std::size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

class StreamTest : public ::testing::Test {
 protected:
  support::UploadHost peer;
  http::Agent agent;

  // The path is appended as it is, so callers can put a query such as ?status=404 straight into
  // it.
  http::Request get(const std::string& path) {
    http::Request req;
    req.url = peer.url() + path;
    return req;
  }
};

TEST_F(StreamTest, BodyGoesToTheSinkAndEveryHeaderLineToTheHeaderCallback) {
  // That is 1,048,583 bytes, an odd number, so the body cannot end on the edge of a buffer of even
  // size.
  const std::size_t n = (std::size_t(1) << 20) + 7;
  std::string got;
  std::vector<std::string> lines;
  int progress_calls = 0;
  http::StreamOptions opts;
  // The piece is a view, so the sink copies its bytes before it returns.
  opts.on_body = [&](std::string_view piece) -> core::Status {
    got.append(piece);
    return core::Done{};
  };
  opts.on_header = [&](const http::HeaderEvent& ev) -> core::Status {
    // Flattens an event into "kind status name=value". Kind 0 opens an answer, 1 is a header line
    // and 2 ends the headers; 0 and 2 carry no name or value, which leaves the bare "=" in the
    // expected list.
    lines.push_back(std::to_string(ev.kind) + " " + std::to_string(ev.status) + " " + std::string(ev.name) +
                    "=" + std::string(ev.value));
    return core::Done{};
  };
  opts.on_progress = [&](const http::Progress&) -> core::Status {
    ++progress_calls;
    return core::Done{};
  };
  opts.idle_limit = std::chrono::seconds(60);
  // Through a redirect, so that both answers' lines are seen.
  auto r = agent.stream(get("/redirect?to=/bytes/" + std::to_string(n)), opts);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  // With a sink set, the success body goes there and is not collected a second time in the
  // response.
  EXPECT_TRUE(r->body.empty());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of a megabyte each.
  EXPECT_TRUE(got == pattern(n));
  EXPECT_EQ(r->header("Content-Length"), std::to_string(n));  // the final answer's headers
  EXPECT_GT(progress_calls, 0);
  // The redirect's events come complete before the first event of the final answer. A callback
  // that decides by Content-Length must therefore look at the status too: here the redirect
  // announces 0 and the final answer announces n.
  const std::vector<std::string> want = {
      "0 302 =",
      "1 302 Location=/bytes/" + std::to_string(n),
      "1 302 Content-Length=0",
      "2 302 =",
      "0 200 =",
      "1 200 Content-Type=application/octet-stream",
      "1 200 Content-Length=" + std::to_string(n),
      "2 200 =",
  };
  EXPECT_EQ(lines, want);
}

// Each row lets one callback return an error and expects stream to give back the same reason and
// text, without wrapping them in an HTTP error of its own.
TEST_F(StreamTest, ACallbacksErrorEndsTheTransferAndIsReturnedAsItIs) {
  struct Case {
    const char* name;
    std::string path;
    int which;  // 0 body, 1 header at the final answer's end, 2 progress
  };
  const Case cases[] = {
      {"body sink", "/bytes/3000000", 0},
      {"header decision", "/bytes/3000000", 1},
      {"progress on a stalled peer", "/stall", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t body_bytes = 0;
    http::StreamOptions opts;
    opts.on_body = [&](std::string_view piece) -> core::Status {
      body_bytes += piece.size();
      // Fails on the piece that takes the total past 100,000 bytes. Later pieces must not arrive,
      // so the total stays below the 3,000,000 the peer would send.
      if (c.which == 0 && body_bytes > 100000) return core::fail("too_big", "more than the step says");
      return core::Done{};
    };
    opts.on_header = [&](const http::HeaderEvent& ev) -> core::Status {
      // This path has no redirect, so the first kEnd is the final answer's. An error here comes
      // before the first body byte, which the zero count below confirms.
      if (c.which == 1 && ev.kind == http::HeaderEvent::kEnd) return core::fail("too_big", "more than the step says");
      return core::Done{};
    };
    opts.on_progress = [&](const http::Progress&) -> core::Status {
      // The peer stalls in this row, so the error can end the transfer only if progress is also
      // reported while no data moves.
      if (c.which == 2) return core::fail("too_big", "more than the step says");
      return core::Done{};
    };
    auto r = agent.stream(get(c.path), opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, "too_big");
    EXPECT_EQ(r.error().text, "more than the step says");
    if (c.which == 0) {
      EXPECT_LT(body_bytes, 3000000u);
    }
    if (c.which == 1) {
      EXPECT_EQ(body_bytes, 0u);
    }
  }
}

// An answer that is no success must not reach the sink, or an error page could end up in a file
// meant for the download.
TEST_F(StreamTest, OnlyASuccessBodyReachesTheSink) {
  struct Case {
    const char* name;
    std::string path;
    bool follow;
    long status;
  };
  const Case cases[] = {
      {"error page", "/bytes/50?status=404", true, 404},
      {"redirect not followed", "/redirect?to=/bytes/10", false, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool sink_called = false;
    http::StreamOptions opts;
    opts.follow_redirects = c.follow;
    opts.on_body = [&](std::string_view) -> core::Status {
      sink_called = true;
      return core::Done{};
    };
    auto r = agent.stream(get(c.path), opts);
    // A 404 is still ok for stream: the peer answered, and judging the status is left to the
    // caller.
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, c.status);
    EXPECT_FALSE(sink_called);
    if (c.status == 404) {
      // The error page is collected in the response even though a sink is set, so the caller can
      // still read it.
      EXPECT_TRUE(r->body == pattern(50));
    }
  }
  // fetch turns the error status into a Failure that keeps the page.
  http::StreamOptions opts;
  opts.on_body = [](std::string_view) -> core::Status { return core::Done{}; };
  auto a = agent.fetch(get("/bytes/5?status=503"), opts);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.failure().answered);
  EXPECT_EQ(a.failure().status, 503);
}

TEST_F(StreamTest, AllowedProtocolsHoldForTheRequestAndItsRedirects) {
  struct Case {
    const char* name;
    std::string protocols, redirect_protocols;
    std::string path;
    bool ok;
  };
  // The peer speaks plain http. The first two rows limit the request itself, the last two limit
  // the hop after the redirect, so "https" in either place makes that step fail.
  const Case cases[] = {
      {"http allowed", "http", "", "/bytes/3", true},
      {"https only", "https", "", "/bytes/3", false},
      {"redirect to http allowed", "", "http", "/redirect?to=/bytes/3", true},
      {"redirect https only", "", "https", "/redirect?to=/bytes/3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::StreamOptions opts;
    opts.protocols = c.protocols;
    opts.redirect_protocols = c.redirect_protocols;
    auto r = agent.stream(get(c.path), opts);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(r->body, pattern(3));
    }
  }
}

TEST_F(StreamTest, AStalledPeerEndsAtTheIdleLimitCountedFromItsLastByte) {
  // The limit runs on a fake clock that the callbacks move: 100 s with every
  // piece of the body (far past the limit in all, never between two
  // pieces), then, once the peer has sent all it will, 50 s at each
  // progress call after the first that saw the last byte. So the limit of
  // 120 s must end the transfer at the third of those calls: not while bytes
  // move, not from the start of the transfer, not never.
  constexpr std::size_t kSent = 3'000'000;
  support::FakeClock clock;
  std::size_t got = 0, pieces = 0;
  int idle_steps = 0;
  bool saw_all = false;
  http::StreamOptions opts;
  opts.clock = &clock;
  opts.idle_limit = std::chrono::seconds(120);
  opts.on_body = [&](std::string_view piece) -> core::Status {
    got += piece.size();
    ++pieces;
    clock.advance(std::chrono::seconds(100));
    return core::Done{};
  };
  opts.on_progress = [&](const http::Progress& p) -> core::Status {
    // Until the last byte has arrived this callback does nothing. The first call that sees all the
    // bytes just sets saw_all, and each call after it moves the clock by 50 s. The idle time thus
    // reads 50, 100 and then 150 s, and 150 is the first value above 120.
    if (std::size_t(p.down_now) != kSent) return core::Done{};
    if (saw_all) {
      // A way out should the limit not work: the sixth step ends the transfer with the reason
      // "never", and the test fails instead of hanging.
      if (++idle_steps > 5) return core::fail("never", "the idle limit never ended the transfer");
      clock.advance(std::chrono::seconds(50));
    }
    saw_all = true;
    return core::Done{};
  };
  // The peer announces 4,000,000 bytes and stops after 3,000,000, so the transfer cannot end by
  // being complete.
  auto r = agent.stream(get("/bytes/4000000?stall_after=" + std::to_string(kSent)), opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, http::kHttpFailed);
  EXPECT_EQ(r.error().text, http::kIdle);
  EXPECT_EQ(got, kSent);
  // At least three pieces put 300 s on the clock while data was still moving, well past the 120 s
  // limit.
  EXPECT_GT(pieces, 2u) << "the body came in too few pieces to move the clock past the limit";
  EXPECT_EQ(idle_steps, 3);
}

TEST_F(StreamTest, UploadsABodyFromAFileOrACallback) {
  support::ScopedTempDir dir;
  const std::string content = pattern(700000);
  auto file = dir.write("body.bin", content);
  core::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::size_t offset = 0;
  // Copies the next part of content and returns its length. At the end min gives 0, which is what
  // ends the upload whose length is not given. With a 65536-byte buffer, 700000 bytes would go as
  // ten full pieces, one of 44640 and then 0.
  auto from_memory = [&](std::span<char> buf) -> core::Result<std::size_t> {
    std::size_t n = std::min(buf.size(), content.size() - offset);
    std::copy_n(content.data() + offset, n, buf.data());
    offset += n;
    return n;
  };
  struct Case {
    const char* name;
    std::string method;
    bool use_fd;
    std::int64_t length;
  };
  const Case cases[] = {
      {"POST from a file", "POST", true, std::int64_t(content.size())},
      {"PUT from a callback", "PUT", false, std::int64_t(content.size())},
      {"POST chunked", "POST", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback's offset and the file's position are both left at the end by an earlier row, so
    // both go back to the start.
    offset = 0;
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    http::Request req;
    req.method = c.method;
    req.url = peer.url() + "/echo";
    http::StreamOptions opts;
    // The agent gets the bare descriptor number; fd keeps it open across the rows.
    if (c.use_fd) opts.source.fd = fd.get();
    else opts.source.read = from_memory;
    opts.source.length = c.length;
    auto r = agent.stream(req, opts);
    ASSERT_TRUE(r.ok()) << r.error().text;
    auto echo = core::parse_json(r->body);
    ASSERT_TRUE(echo.ok());
    EXPECT_EQ((*echo)["size"], content.size());
    // The peer sends back a hash in place of the body, which proves the content without a second
    // large transfer.
    EXPECT_EQ((*echo)["sha256"], textfmt::to_hex(crypto::sha256(crypto::view(content))));
    EXPECT_EQ((*echo)["method"], c.method);
    EXPECT_EQ((*echo)["chunked"], c.length < 0);
  }
  // A source's error ends the upload with that error.
  http::Request req;
  req.method = "POST";
  req.url = peer.url() + "/echo";
  http::StreamOptions opts;
  opts.source.read = [](std::span<char>) -> core::Result<std::size_t> { return core::fail("interrupted", "paused"); };
  opts.source.length = 10;
  auto r = agent.stream(req, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, "interrupted");
}

TEST(StreamTls, ReachesANamedHostThroughTheTestHooksOrTheEnvironment) {
  const std::string host = "generativelanguage.googleapis.com";
  support::TestCerts certs({host});
  support::UploadHost peer(&certs);
  // Leads a connection meant for port 443 of the host to the peer's port on this machine. The url
  // keeps the real host name, so the certificate has to be issued for that name.
  const std::string entry = host + ":443:127.0.0.1:" + std::to_string(peer.port());
  // Created before any hook or variable is set, and used for all three requests. The overrides
  // therefore have to be looked up when a request is sent, not when the agent is made.
  http::Agent agent;
  http::Request req;
  req.url = "https://" + host + "/bytes/5";
  {
    support::TestHooks hooks(certs.ca_file(), {entry});
    auto r = agent.send(req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body, pattern(5));
  }
  {
    // Without the CA the peer's certificate is not trusted.
    support::TestHooks hooks("", {entry});
    EXPECT_FALSE(agent.send(req).ok());
  }
  ::setenv("CORVANE_TEST_CA_FILE", certs.ca_file().c_str(), 1);
  ::setenv("CORVANE_TEST_CONNECT_TO", (" other.example:443:127.0.0.1:1, " + entry).c_str(), 1);
  // The list in the variable is separated by commas and may hold spaces, and its entry for another
  // host must not affect this request. Both variables are removed before the ASSERT below, which
  // on failure leaves the function and would leave them set for later tests.
  auto r = agent.send(req);
  ::unsetenv("CORVANE_TEST_CA_FILE");
  ::unsetenv("CORVANE_TEST_CONNECT_TO");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->body, pattern(5));
}

}  // namespace
