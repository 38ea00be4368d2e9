// The panel's door: the request reader as a pure function, then the door
// itself over real sockets, passing calls on to the stand-in server.
#include "premiere/door.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/pclog.h"
#include "core/pclog_testkit.h"
#include "pipeline/quiet.h"
#include "platform/platform.h"
#include "support/rawhttp.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using door::ReadOutcome;

// ---------------------------------------------------------------- the reader

std::string head_of_size(std::size_t total) {
  // "GET /aaa... HTTP/1.1\r\n" + "\r\n", exactly `total` bytes.
  const std::size_t fixed = std::string("GET / HTTP/1.1\r\n\r\n").size();
  // The fixed part is 18 bytes, so a total of 16,384 gives 16,366 letters. The total must be at
  // least 18, or the unsigned subtraction would wrap.
  return "GET /" + std::string(total - fixed, 'a') + " HTTP/1.1\r\n\r\n";
}

TEST(DoorReader, ReadsARequest) {
  // Names come out in lower case and values lose their outer blanks, even on the indented line.
  // The length stays "+5" in the headers but counts as 5, so the body ends after "hello" and the
  // rest is left over.
  const std::string text =
      "POST /log?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n  Content-TYPE :  text/plain \r\n"
      "Content-Length: +5\r\nX-Empty:\r\n\r\nhello and more";
  auto got = door::read_request(text, false);
  ASSERT_EQ(got.kind, ReadOutcome::kRequest);
  EXPECT_EQ(got.request.method, "POST");
  EXPECT_EQ(got.request.target, "/log?x=1");
  door::Headers want = {{"host", "127.0.0.1:9"}, {"content-type", "text/plain"},
                        {"content-length", "+5"}, {"x-empty", ""}};
  EXPECT_EQ(got.request.headers, want);
  EXPECT_EQ(got.request.body, "hello") << "exactly content-length bytes";

  // Every shorter prefix of a request asks for more; at the end of the
  // connection it is unreadable.
  const std::string small = "GET /door/health HTTP/1.1\r\nHost: a\r\n\r\n";
  // The last prefix tried lacks only the final line feed, so the head counts as complete only with
  // its closing blank line.
  for (std::size_t n = 0; n < small.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(door::read_request(small.substr(0, n), false).kind, ReadOutcome::kNeedMore);
    auto end = door::read_request(small.substr(0, n), true);
    EXPECT_EQ(end.kind, ReadOutcome::kRefused);
    EXPECT_EQ(end.text, door::kUnreadable);
  }
  EXPECT_EQ(door::read_request(small, false).kind, ReadOutcome::kRequest);
}

TEST(DoorReader, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    // True once the client has finished sending. A short body only becomes an error then; before
    // that the reader asks for more.
    bool at_end;
    int status;  // 0: a request
    std::string_view text;
  };
  // The largest body allowed. The case that uses it writes 524288 as its length, so the constant
  // and that number have to change together.
  const std::string body_max(door::kBodyBytes, 'b');
  // Sizes are tested on both sides of their limits. A line with no end is refused as soon as it is
  // too long, and a length of 524289 before any body arrives; neither may ask for more.
  // 18446744073709551616 is 2^64 and must not wrap to 0. Where two lengths are given, the second
  // is not even read, so its "x" does no harm.
  const Case cases[] = {
      {"head of 16,384 bytes", head_of_size(16'384), false, 0, ""},
      {"head of 16,385 bytes", head_of_size(16'385), false, 400, door::kUnreadable},
      {"long line refused before its end", "GET /" + std::string(20'000, 'a'), false, 400, door::kUnreadable},
      {"two dots", "GET /a/../b HTTP/1.1\r\n\r\n", false, 400, door::kUnreadable},
      {"two dots in the query", "GET /a?x=.. HTTP/1.1\r\n\r\n", false, 400, door::kUnreadable},
      {"two slashes", "GET /a//b HTTP/1.1\r\n\r\n", false, 400, door::kUnreadable},
      {"no leading slash", "GET a HTTP/1.1\r\n\r\n", false, 400, door::kUnreadable},
      {"HTTP/2", "GET / HTTP/2\r\n\r\n", false, 400, door::kUnreadable},
      {"two words", "GET /\r\n\r\n", false, 400, door::kUnreadable},
      {"extra words ignored", "GET / HTTP/1.0 more\r\n\r\n", false, 0, ""},
      {"line feeds alone", "GET / HTTP/1.1\nHost: x\n\n", false, 0, ""},
      {"not UTF-8", "GET / HTTP/1.1\r\nX: \xff\r\n\r\n", false, 400, door::kUnreadable},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", false, 400, door::kUnreadable},
      {"transfer-encoding", "POST /log HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", false, 400,
       door::kSendWithLength},
      {"body of 524,288", "POST /log HTTP/1.1\r\nContent-Length: 524288\r\n\r\n" + body_max, false, 0, ""},
      {"body of 524,289", "POST /log HTTP/1.1\r\nContent-Length: 524289\r\n\r\n", false, 413, door::kTooLarge},
      {"negative length", "POST /log HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, 400, door::kUnreadable},
      {"blank in length", "POST /log HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", false, 400, door::kUnreadable},
      {"empty length", "POST /log HTTP/1.1\r\nContent-Length:\r\n\r\n", false, 400, door::kUnreadable},
      {"two plus signs", "POST /log HTTP/1.1\r\nContent-Length: ++1\r\n\r\n", false, 400, door::kUnreadable},
      {"beyond 64 bits", "POST /log HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", false, 400,
       door::kUnreadable},
      {"the first length counts", "POST /log HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: x\r\n\r\nz",
       false, 0, ""},
      {"body cut short", "POST /log HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", true, 400, door::kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = door::read_request(c.bytes, c.at_end);
    // For requests that are taken, only the kind is compared; their contents are checked in
    // ReadsARequest.
    if (c.status == 0) {
      EXPECT_EQ(got.kind, ReadOutcome::kRequest);
    } else {
      ASSERT_EQ(got.kind, ReadOutcome::kRefused);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.text, c.text);
    }
  }
}

TEST(DoorReader, AResumedReadAnswersAsAFreshOne) {
  // The door feeds each connection's bytes to one ReaderState as they come;
  // a byte at a time, every step must answer as a fresh read of the same
  // bytes would, also at the end of the connection.
  const std::string many_headers = [] {
    // Three hundred short headers give the resumed reader many line ends at which it could lose
    // its place.
    std::string h = "GET /door/health HTTP/1.1\r\n";
    for (int i = 0; i < 300; ++i) h += "x-" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  }();
  // The third request passes 16,384 bytes inside one header, so its refusal comes in mid-line. The
  // others end in a request or in refusals of the first line, the headers or the length.
  const std::string requests[] = {
      "POST /log HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
      many_headers,
      "GET /door/health HTTP/1.1\nX: " + std::string(16'400, 'x') + "\n\n",
      "GET /door/health HTTP/1.1\r\nHost a\r\n\r\n",
      "GET /a/../b HTTP/1.1\r\n\r\n",
      "POST /log HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /log HTTP/1.1\r\nContent-Length: 524289\r\n\r\n",
      "POST /log HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nX: \xff\r\n\r\n",
  };
  for (const auto& bytes : requests) {
    SCOPED_TRACE(bytes.substr(0, 40));
    // One state belongs to one connection. Carrying it over to the next request would resume at a
    // position in other bytes.
    door::ReaderState state;
    // Runs up to and including the full size, and only that last step reports the end of the
    // connection.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      const bool at_end = n == bytes.size();
      auto fresh = door::read_request(std::string_view(bytes).substr(0, n), at_end);
      // Each call gets all bytes so far and not only the new one; the state is what remembers how
      // far the reading went.
      auto resumed = door::read_request(std::string_view(bytes).substr(0, n), at_end, state);
      ASSERT_EQ(resumed.kind, fresh.kind) << n;
      // When more bytes are needed there is nothing else to compare.
      if (fresh.kind == ReadOutcome::kNeedMore) continue;
      EXPECT_EQ(resumed.status, fresh.status);
      EXPECT_EQ(resumed.text, fresh.text);
      EXPECT_EQ(resumed.request.method, fresh.request.method);
      EXPECT_EQ(resumed.request.target, fresh.request.target);
      EXPECT_EQ(resumed.request.headers, fresh.request.headers);
      EXPECT_EQ(resumed.request.body, fresh.request.body);
      // The first request or refusal is final, so nothing more is fed to a state that has
      // answered.
      break;
    }
  }
}

TEST(DoorRoutes, PassedOn) {
  struct Case {
    const char* method;
    const char* target;
    bool passed;
  };
  // The method and the exact path have to fit together: job/cancel passes for POST only, and a
  // trailing slash is already another path. A query may be empty and may hold escapes and plus
  // signs, but a slash, a colon or a second question mark in it refuses the call.
  const Case cases[] = {
      {"GET", "/v1/panel/projects", true},
      {"GET", "/v1/panel/feed?since=5&x=a%20b+c-d.e_f~", true},
      {"GET", "/v1/panel/jobs?", true},
      {"GET", "/v1/panel/jobs?a=/b", false},
      {"GET", "/v1/panel/jobs?a=b:c", false},
      {"GET", "/v1/panel/jobs?a?b", false},
      {"GET", "/v1/panel/job/cancel", false},
      {"POST", "/v1/panel/job/cancel", true},
      {"POST", "/v1/panel/account", false},
      {"DELETE", "/v1/panel/job", true},
      {"DELETE", "/v1/panel/jobs", false},
      {"PUT", "/v1/panel/job", false},
      {"GET", "/v1/panel/projects/", false},
      {"GET", "/v1/device/steps", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(door::is_passed_route(c.method, c.target), c.passed);
  }
}

// ---------------------------------------------------------------- the door

class Door : public ::testing::Test {
 protected:
  // The service state is shared by the whole process, so it is reset before and after each test;
  // otherwise a test that sets "switched off" would refuse calls in the next.
  void SetUp() override {
    quiet::reset_for_test();
    // The two slashes added to the server's address must be dropped by the door, or the paths the
    // server sees would not equal the targets compared in PassesCallsOn.
    auto opened = door::open_door(dir_.str(), server_.url() + "//", server_.token(), platform::system_clock(),
                                  platform::system_random());
    // A failed assertion in SetUp skips the test body, so the tests can rely on opened_.
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    opened_ = *opened;
  }
  void TearDown() override { quiet::reset_for_test(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(opened_.port); }
  // A request from the panel: the door's host and secret, then `extra`
  // header lines, then the body with its length.
  std::string panel(const std::string& method, const std::string& target, const std::string& extra = "",
                    const std::string& body = "") const {
    // Lines given in extra must bring their own line ends, as they are placed directly before the
    // length or the blank line.
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nx-corvane-door: " +
                    opened_.secret + "\r\n" + extra;
    // An empty body sends no Content-Length at all, which the "no body" case of PanelLog relies
    // on.
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }
  support::RawAnswer send(const std::string& bytes) { return support::raw_exchange(opened_.port, bytes); }
  // A body that is not JSON comes back as a marked string, so a failed comparison shows what was
  // really sent.
  static core::Json json_of(const support::RawAnswer& a) {
    auto j = core::parse_json(a.body);
    return j ? *j : core::Json("<not JSON: " + a.body + ">");
  }
  // The server keeps every request, and the newest is last. Null means that none has arrived.
  core::Json last_request() {
    auto log = server_.log();
    return log["requests"].empty() ? core::Json() : log["requests"].back();
  }

  support::ScopedTempDir dir_;
  support::StandIn server_;
  // panel() and send() take their port and secret from here, so a test that opens the door again
  // has to replace it.
  door::Opened opened_;
};

TEST_F(Door, DoorFile) {
  const fs::path file = dir_ / "door.json";
  // The file holds the door's secret, so nobody but the owner may read or write it.
  EXPECT_EQ(support::mode_of(file), 0600u);
  auto j = core::parse_json(support::read_file(file));
  ASSERT_TRUE(j.ok());
  // Parsing and writing again must give the same bytes, so the file has no extra blanks and no
  // line feed at its end.
  EXPECT_EQ(core::compact(*j), support::read_file(file)) << "compact, keys in order";
  EXPECT_EQ((*j)["pid"], ::getpid());
  EXPECT_EQ((*j)["port"], opened_.port);
  EXPECT_EQ((*j)["secret"], opened_.secret);
  // ChecksInTheirOrder depends on this length: it changes the character at index 42 as the last
  // one.
  EXPECT_EQ(opened_.secret.size(), 43u);

  // A second opening: a new port and secret, the file replaced whole, still
  // owner-only, nothing left beside it.
  auto again = door::open_door(dir_.str(), server_.url(), "t", platform::system_clock(), platform::system_random());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->port, opened_.port);
  EXPECT_NE(again->secret, opened_.secret);
  EXPECT_EQ((*core::parse_json(support::read_file(file)))["secret"], again->secret);
  EXPECT_EQ(support::mode_of(file), 0600u);
  std::vector<std::string> names;
  // Lists everything in the folder, so a temporary file left behind would show. It has to come
  // before "plain" is written below.
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"door.json"});

  // A file where the data folder belongs.
  dir_.write("plain", "x");
  // A regular file stands where the folder should be, so making the folder fails, and the door
  // reports that as an error.
  auto bad = door::open_door((dir_ / "plain").string(), server_.url(), "t", platform::system_clock(),
                             platform::system_random());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "the Helper's data folder could not be made");
}

// The order is host, browser marks, secret, route. Several cases are wrong in two ways at once,
// and the answer must be that of the earlier check.
TEST_F(Door, ChecksInTheirOrder) {
  const std::string secret = opened_.secret;
  // The port below the door's own, or 2 when that is 1, so that port 0 is never used.
  const std::string other_port = "127.0.0.1:" + std::to_string(opened_.port == 1 ? 2 : opened_.port - 1);
  struct Case {
    const char* name;
    std::string request;
    int status;
    // The checks below use only whether it is empty.
    std::string text;  // the raw text behind the door's CV-1013 body ("" for an answer)
  };
  // Adds neither a host nor a secret by itself, so that a case can leave out either one.
  auto req = [&](const std::string& host_line, const std::string& rest) {
    return "GET /door/health HTTP/1.1\r\n" + host_line + rest + "\r\n";
  };
  const std::string good_secret = "x-corvane-door: " + secret + "\r\n";
  // In the case of the last character, A becomes B and anything else becomes A, so it is sure to
  // differ. With two secret headers the wrong one comes first, and the right one after it does not
  // help. The cases with a wrong host carry a good secret, which does not help them either.
  const Case cases[] = {
      {"all good, localhost", req("Host: localhost:" + std::to_string(opened_.port) + "\r\n", good_secret), 200, ""},
      {"no host", req("", good_secret), 403, std::string(door::kNotThisDoor)},
      {"another port", req("Host: " + other_port + "\r\n", good_secret), 403, std::string(door::kNotThisDoor)},
      {"host before browser marks", req("Host: evil\r\nOrigin: http://x\r\n", good_secret), 403,
       std::string(door::kNotThisDoor)},
      {"origin", req("Host: " + host() + "\r\nOrigin: null\r\n", good_secret), 403, std::string(door::kWebPages)},
      {"sec-fetch", req("Host: " + host() + "\r\nSec-Fetch-Mode: cors\r\n", good_secret), 403,
       std::string(door::kWebPages)},
      {"browser marks before the secret", req("Host: " + host() + "\r\nSec-Fetch-Site: none\r\n", ""), 403,
       std::string(door::kWebPages)},
      {"no secret", req("Host: " + host() + "\r\n", ""), 401, std::string(door::kWrongSecret)},
      {"last character differs",
       req("Host: " + host() + "\r\n", "X-Corvane-Door: " + secret.substr(0, 42) + (secret[42] == 'A' ? "B" : "A") + "\r\n"),
       401, std::string(door::kWrongSecret)},
      {"one shorter", req("Host: " + host() + "\r\n", "x-corvane-door: " + secret.substr(0, 42) + "\r\n"), 401,
       std::string(door::kWrongSecret)},
      {"the first secret header counts",
       req("Host: " + host() + "\r\n", "x-corvane-door: nope\r\n" + good_secret), 401, std::string(door::kWrongSecret)},
      {"route", panel("GET", "/v1/device/steps"), 404, std::string(door::kNotPassed)},
      {"route with a bad query", panel("GET", "/v1/panel/jobs?a:b"), 404, std::string(door::kNotPassed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = send(c.request);
    EXPECT_EQ(a.status, c.status) << a.all;
    auto body = json_of(a);
    if (c.text.empty()) {
      EXPECT_EQ(body["ok"], true);
    } else {
      EXPECT_EQ(body["code"], "CV-1013") << a.body;
    }
    // These headers are the same on answers and refusals.
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  }
  EXPECT_EQ(server_.log()["requests"].size(), 0u) << "nothing refused reaches the server";
}

TEST_F(Door, HealthAndFinalStates) {
  // Asks again on every call, so it shows the state at that moment.
  auto health = [&] { return json_of(send(panel("GET", "/door/health"))); };
  // "connecting" is the state after the reset, before any call has gone to the server.
  EXPECT_EQ(health(), (core::Json{{"helper", "0.5.9"}, {"ok", true}, {"server", "connecting"}}));

  struct Case {
    quiet::ServiceState state;
    const char* name;
    int status;
    core::Json body;
  };
  // In the two 403 bodies "error" is the bare code. In the starting body it is the full message,
  // and a "starting" flag comes with it.
  const core::Json off = {{"code", "CV-1007"}, {"error", "CV-1007"}, {"message", "CV-1007: Can't reach Corvane right now"}};
  const core::Json refused = {{"code", "CV-1002"}, {"error", "CV-1002"}, {"message", "CV-1002: Can't reach Corvane right now"}};
  const core::Json starting = {{"code", "CV-1013"}, {"error", "CV-1013: Can't reach Corvane right now"},
                               {"message", "CV-1013: Can't reach Corvane right now"}, {"starting", true}};
  const Case cases[] = {
      {quiet::ServiceState::kSwitchedOff, "switched_off", 403, off},
      {quiet::ServiceState::kStopping, "stopping", 503, starting},
      {quiet::ServiceState::kProgramRefused, "program_refused", 403, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set directly, without any word from the server, so the answers below are the door's own.
    quiet::set_state(c.state);
    EXPECT_EQ(health()["server"], c.name);
    auto a = send(panel("GET", "/v1/panel/projects"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(json_of(a), c.body);
    // An empty list is enough here, as PanelLog checks what is done with the lines.
    auto log = send(panel("POST", "/log", "", R"({"lines":[]})"));
    EXPECT_EQ(log.status, 200) << "the panel's log is taken in every state";
  }
  // None of these calls went on to the server, not even while it was stopping.
  EXPECT_EQ(server_.log()["requests"].size(), 0u);
}

TEST_F(Door, PassesCallsOn) {
  // A GET with its query: the token and the client header are added, and
  // none of the panel's own headers go along.
  auto a = send(panel("GET", "/v1/panel/feed?since=3%20x", "Cookie: c=1\r\nAccept: text/x\r\n"));
  ASSERT_EQ(a.status, 200) << a.all;
  EXPECT_EQ(json_of(a)["path"], "/v1/panel/feed?since=3%20x");
  core::Json seen = last_request();
  EXPECT_EQ(seen["method"], "GET");
  // The door puts in the token it was opened with, which the panel never sends.
  EXPECT_EQ(seen["authorization"], "Bearer " + server_.token());
  // Only the start is compared; what follows the platform is left open.
  EXPECT_TRUE(seen["client_header"].get<std::string>().starts_with("0.5.9;mac;"));
  EXPECT_FALSE(seen["headers"].contains("cookie"));
  EXPECT_FALSE(seen["headers"].contains("x-corvane-door")) << "the door's secret stays here";
  EXPECT_NE(seen["headers"]["accept"], "text/x");

  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string extra;
    std::string body;
    std::string content_type;  // what the server is sent ("" for none)
  };
  // A lone carriage return does not end a header line, so it stays inside the value together with
  // "X-Evil: 1". Such a type is replaced by application/json, or the server might read a header
  // the panel made up. A type of 100 bytes is replaced in the same way, and so is a missing one.
  // The last case has exactly the largest body and must arrive whole.
  const Case cases[] = {
      {"POST with its type", "POST", "/v1/panel/feedback", "Content-Type: text/plain\r\n", "hi", "text/plain"},
      {"POST without a type", "POST", "/v1/panel/brief", "", R"({"a":1})", "application/json"},
      {"a control character in the type", "POST", "/v1/panel/jobs", "Content-Type: text/plain\rX-Evil: 1\r\n", "x",
       "application/json"},
      {"a type of 100 bytes", "POST", "/v1/panel/jobs", "Content-Type: " + std::string(100, 't') + "\r\n", "x",
       "application/json"},
      {"DELETE", "DELETE", "/v1/panel/job?id=7", "", "", ""},
      {"the largest body", "POST", "/v1/panel/upload", "", std::string(door::kBodyBytes, 'u'), "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send(panel(c.method, c.target, c.extra, c.body));
    EXPECT_EQ(got.status, 200) << got.head;
    core::Json r = last_request();
    EXPECT_EQ(r["method"], c.method);
    EXPECT_EQ(r["path"], c.target);
    EXPECT_EQ(r["body"], c.body);
    // The DELETE case has no body, so its type is not compared.
    if (!c.content_type.empty()) {
      EXPECT_EQ(r["content_type"], c.content_type);
    }
    EXPECT_FALSE(r["headers"].contains("x-evil"));
  }
}

TEST_F(Door, ServerAnswers) {
  struct Case {
    const char* name;
    int status;
    core::Json body;  // a text is sent as text/html
    int panel_status;
    std::string reason;
    std::string panel_body;  // "" : the server's own
  };
  // The codes are looked for in "error" and in "detail", and only in a 403, so the same code in a
  // 500 passes through unchanged. A 403 with a code does not set the door's own state either: the
  // cases after it still reach the server. "Answer" is the reason given for 302 and 500.
  const Case cases[] = {
      {"switched off", 403, {{"detail", "CV-1007"}}, 403, "Forbidden", door::switched_off_body()},
      {"refused program", 403, {{"error", "CV-1002"}}, 403, "Forbidden", door::refused_program_body()},
      {"both: switched off wins", 403, {{"error", "CV-1002"}, {"detail", "CV-1007"}}, 403, "Forbidden",
       door::switched_off_body()},
      {"a plain 403", 403, {{"detail", "no"}}, 403, "Forbidden", ""},
      {"not found", 404, {{"detail", "gone"}}, 404, "Not Found", ""},
      {"a redirect is not followed", 302, "<a>moved</a>", 302, "Answer", ""},
      {"CV-1007 in a 500", 500, {{"detail", "CV-1007"}}, 500, "Answer", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arranges the server's answer for this path; it has to be in place before the panel's call.
    server_.post("fail", {{"path", "/v1/panel/usage"}, {"status", c.status}, {"body", c.body}});
    auto a = send(panel("GET", "/v1/panel/usage"));
    EXPECT_EQ(a.status, c.panel_status);
    EXPECT_TRUE(a.head.starts_with("HTTP/1.1 " + std::to_string(c.panel_status) + " " + c.reason + "\r\n")) << a.head;
    // Without a body of the door's own, the server's body and content type must come through as
    // they were.
    if (c.panel_body.empty()) {
      if (c.body.is_string()) {
        EXPECT_EQ(a.body, c.body.get<std::string>());
      } else {
        EXPECT_EQ(json_of(a), c.body);
      }
      EXPECT_EQ(a.header("Content-Type"), c.body.is_string() ? "text/html" : "application/json");
    } else {
      EXPECT_EQ(a.body, c.panel_body);
      EXPECT_EQ(a.header("Content-Type"), "application/json");
    }
    // The panel gets the 302 itself but not where it pointed.
    EXPECT_TRUE(a.header("Location").empty());
  }

  // An answer beyond 8 MiB reaches the panel cut to that length.
  server_.post("fail", {{"path", "/v1/panel/usage"}, {"status", 200}, {"body", std::string(door::kAnswerBytes + 10, 'z')}});
  auto big = send(panel("GET", "/v1/panel/usage"));
  EXPECT_EQ(big.status, 200);
  // Ten bytes more were sent than the door takes, and exactly those are missing.
  EXPECT_EQ(big.body.size(), door::kAnswerBytes);
  // The length has to be that of the cut body, or the panel would wait for ten bytes that never
  // come.
  EXPECT_EQ(big.header("Content-Length"), std::to_string(door::kAnswerBytes));
}

TEST_F(Door, AServerThatDoesNotAnswer) {
  // Starts from online, so that the change to offline below can only come from the failed call.
  quiet::set_state(quiet::ServiceState::kOnline);
  // The server takes the connection and closes it without an answer.
  server_.post("down", {{"down", true}, {"mode", "close"}});
  auto a = send(panel("POST", "/v1/panel/jobs", "", "{}"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(json_of(a), (core::Json{{"code", "CV-1010"},
                                    {"error", "CV-1010: Can't reach Corvane right now"},
                                    {"message", "CV-1010: Can't reach Corvane right now"},
                                    {"offline", true},
                                    {"retrying", true}}));
  // The passed call itself changed the state; the health answer below only reports it.
  EXPECT_EQ(quiet::state(), quiet::ServiceState::kOffline);
  EXPECT_EQ(json_of(send(panel("GET", "/door/health")))["server"], "offline");
}

TEST_F(Door, AnAnswerCutOffIsUnreadable) {
  quiet::set_state(quiet::ServiceState::kOnline);
  // With "cut" the server starts its answer and breaks off before the end.
  server_.post("fail", {{"path", "/v1/panel/jobs"}, {"status", 200}, {"body", {{"jobs", "a long list"}}}, {"cut", true}});
  auto a = send(panel("GET", "/v1/panel/jobs"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(json_of(a)["code"], "CV-1010");
  // The code is the same as for a server that cannot be reached, so the missing "offline" is what
  // tells the two apart.
  EXPECT_FALSE(json_of(a).contains("offline"));
  EXPECT_EQ(quiet::state(), quiet::ServiceState::kOnline) << "the server answered: not offline";
}

TEST_F(Door, PanelLog) {
  pclogtest::TestKey key = pclogtest::make_key();
  // The logger is shared by the whole process. Only when this test makes it are its folder and key
  // known, so only then can the log be read back; the answer to the panel is checked either way.
  const bool own_logger = !pclog::exists();
  if (own_logger) {
    pclog::LoggerOptions o;
    o.data_folder = (dir_ / "logdata").string();
    o.log_key = key.public_text;
    // Nothing may be sent out from a test.
    o.send_switch = [] { return false; };
    pclog::logger(o);
    // The door adds its secret to the logger's private words as it opens.
    auto reopened = door::open_door(dir_.str(), server_.url(), server_.token(), platform::system_clock(),
                                    platform::system_random());
    ASSERT_TRUE(reopened.ok());
    // From here on panel() and send() use the new door, whose secret the logger knows.
    opened_ = *reopened;
  }
  // The second entry has no text and is dropped, so two are kept. The third gives no level and is
  // logged as info.
  const std::string lines =
      R"({"lines":[{"text":"panel opened","level":"warn"},{"nope":1},{"text":"secret )" + opened_.secret + R"("}]})";
  auto a = send(panel("POST", "/log", "Content-Type: application/json\r\n", lines));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json_of(a), (core::Json{{"kept", 2}, {"ok", true}}));
  if (own_logger) {
    auto logged = pclogtest::opened_helper_log(key, (dir_ / "logdata/logs/helper.log").string());
    std::string all;
    for (const auto& l : logged) all += l + "\n";
    // The level given by the panel stands before the text.
    EXPECT_NE(all.find(" panel warn panel opened\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" panel info secret "), std::string::npos) << all;
    EXPECT_EQ(all.find(opened_.secret), std::string::npos) << "the door's secret never reaches the log";
  }

  core::Json many = {{"lines", core::Json::array()}};
  // A list that is too long is refused as a whole, not cut to the limit.
  for (int i = 0; i < 201; ++i) many["lines"].push_back({{"text", "x"}});
  struct Case {
    const char* name;
    std::string body;
    int status;
    core::Json kept;  // for 200
  };
  const Case cases[] = {
      {"201 lines", many.dump(), 400, nullptr},
      {"no lines", R"({"lines":[]})", 200, 0},
      {"not JSON", "lines", 400, nullptr},
      {"lines not a list", R"({"lines":{}})", 400, nullptr},
      {"no body", "", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send(panel("POST", "/log", "", c.body));
    EXPECT_EQ(got.status, c.status);
    // The expected refusal is built with the raw text "x", which the door did not use. That the
    // bodies are still equal shows that the raw text does not reach the panel.
    const core::Json want = c.status == 200 ? core::Json{{"kept", c.kept}, {"ok", true}}
                                            : *core::parse_json(door::error_body(usererr::UserErrorKind::Door, "x"));
    EXPECT_EQ(json_of(got), want);
  }
}

TEST_F(Door, LimitsOverTheSocket) {
  // Oversized heads and bodies are refused as the reader says, over the wire.
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // The secret is left out on purpose: reading comes before the checks, so these cases give 400 or
  // 413 and not 401.
  const std::string h = "Host: " + host() + "\r\n";
  // The last case sends no byte at all before it ends, and still gets an answer.
  const Case cases[] = {
      {"head beyond 16,384", "GET /door/health HTTP/1.1\r\n" + h + "X: " + std::string(16'400, 'x') + "\r\n\r\n", 400},
      {"body beyond 524,288", "POST /log HTTP/1.1\r\n" + h + "Content-Length: 524289\r\n\r\n", 413},
      {"chunked", "POST /log HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n", 400},
      {"ended early", "POST /log HTTP/1.1\r\n" + h + "Content-Length: 10\r\n\r\nabc", 400},
      {"nothing at all", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = send(c.bytes);
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_EQ(json_of(a)["code"], "CV-1013");
  }

  // A client that stops sending gets 400 once one read waits past the limit.
  door::set_receive_limit_for_test(std::chrono::milliseconds(200));
  // The false keeps the client's side open, so the door meets silence rather than the end of the
  // connection.
  auto slow = support::raw_exchange(opened_.port, "GET /door/health HTTP/1.1\r\n", false);
  // The limit holds for every door in the process, so it is put back before the checks.
  door::set_receive_limit_for_test(door::kReceiveLimit);
  EXPECT_EQ(slow.status, 400);
  EXPECT_NE(slow.body.find("CV-1013"), std::string::npos);
}

TEST_F(Door, ClientsThatDripCannotHoldThePlaces) {
  // Eight clients that each send one byte well within the per-read limit
  // would hold every place for as long as they liked: reading the whole
  // request has a deadline of its own, and the door is free again after it.
  door::set_receive_limit_for_test(std::chrono::seconds(2));
  // A byte every 100 ms never comes near the 2 s for one read, so only this limit can end the
  // request.
  door::set_request_limit_for_test(std::chrono::milliseconds(500));
  struct Drip {
    int status = 0;
    // Set when something arrives from the door, or it hangs up, while bytes are still being sent.
    bool cut_while_dripping = false;
  };
  // Given its full size before the threads start, so their references stay valid. Each thread
  // writes only its own element, and they are read after the join.
  std::vector<Drip> drips(door::kLiveConnections);
  std::vector<std::thread> threads;
  for (auto& d : drips) {
    threads.emplace_back([&, port = opened_.port] {
      core::Fd fd = support::raw_connect(port);
      if (!support::raw_send(fd.get(), "GET /door/health HTTP/1.1\r\nX: ")) return;
      // One byte every 100 ms for up to 6 s, or until the door answers.
      for (int tick = 0; tick < 60 && !d.cut_while_dripping; ++tick) {
        if (!support::raw_send(fd.get(), "a")) break;
        pollfd p{fd.get(), POLLIN, 0};
        // The poll is also the pause between two bytes: it waits 100 ms unless the door answers
        // sooner.
        d.cut_while_dripping = ::poll(&p, 1, 100) == 1;
      }
      d.status = support::raw_read_answer(fd.get()).status;
    });
  }
  // The limits may go back only when every client is done, as they hold for all connections.
  for (auto& t : threads) t.join();
  door::set_request_limit_for_test(door::kRequestLimit);
  door::set_receive_limit_for_test(door::kReceiveLimit);
  for (const auto& d : drips) {
    EXPECT_TRUE(d.cut_while_dripping);
    EXPECT_EQ(d.status, 400);
  }
  // Shows that the eight places are free again.
  EXPECT_EQ(send(panel("GET", "/door/health")).status, 200);
}

TEST_F(Door, EightAtOnce) {
  // Eight connections that have sent nothing yet hold every place.
  std::vector<core::Fd> held;
  // The vector keeps the sockets open to the end of the test; closing one would free its place too
  // early.
  for (unsigned i = 0; i < door::kLiveConnections; ++i) {
    held.push_back(support::raw_connect(opened_.port));
    ASSERT_TRUE(held.back().valid());
  }
  // It sends nothing, so the refusal has to come without a request being read.
  auto ninth = support::raw_exchange(opened_.port, "", false);
  EXPECT_EQ(ninth.status, 503);
  EXPECT_EQ(json_of(ninth)["code"], "CV-1013");

  // One of the eight finishes; once its answer has ended, a tenth is served.
  ASSERT_TRUE(support::raw_send(held[0].get(), panel("GET", "/door/health")));
  EXPECT_EQ(support::raw_read_answer(held[0].get()).status, 200);
  // The other seven are still held, so this call can only use the place that was given back.
  auto tenth = send(panel("GET", "/door/health"));
  EXPECT_EQ(tenth.status, 200);
}

TEST_F(Door, AClientThatHangsUpCostsNothing) {
  // The client leaves before an 8 MiB answer is written: the door's writes
  // fail quietly (no SIGPIPE ends this process) and the door goes on.
  server_.post("fail", {{"path", "/v1/panel/usage"}, {"status", 200}, {"body", std::string(door::kAnswerBytes, 'z')},
                        {"count", 3}});
  for (int i = 0; i < 3; ++i) {
    // The socket closes at the end of each round, with the answer unread.
    core::Fd fd = support::raw_connect(opened_.port);
    ASSERT_TRUE(support::raw_send(fd.get(), panel("GET", "/v1/panel/usage")));
  }
  // Waits until all three calls have reached the server; otherwise the health check could run
  // before any of the answers exist.
  ASSERT_FALSE(server_.wait({{"path", "/v1/panel/usage"}, {"count", 3}})["timed_out"].get<bool>());
  EXPECT_EQ(send(panel("GET", "/door/health")).status, 200);
}

}  // namespace
