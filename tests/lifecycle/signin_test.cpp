// Sign-in, the account, sign-out and the token check against the stand-in
// server, in this process; the verbs end to end are in signin_verbs_test.cpp.
#include "lifecycle/signin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "core/crypto.h"
#include "core/keystore.h"
#include "core/main.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "platform/spawn.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;

// A monotonic clock that moves only by the sleeps of the code under test,
// so a 600-second sign-in window passes at once.
class SteppingClock final : public platform::Clock {
 public:
  // Wall time stays real; just the monotonic time is simulated.
  std::int64_t wall_ms() override { return platform::system_clock().wall_ms(); }
  std::chrono::nanoseconds monotonic() override { return now_; }
  // Moves the clock by the requested time and returns at once. Code that watches monotonic()
  // without sleeping would see no time pass and could wait for ever.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    now_ += d;
    return true;
  }

 private:
  std::chrono::nanoseconds now_{std::chrono::hours(1)};
};

// A home folder of its own: keystore, config and data folders, and an empty
// tools folder (the Mac's tools are missing, so their facts are empty).
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("CORVANE_DATA_DIR", (dir_ / "support").c_str(), 1);
    ::setenv("CORVANE_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    ::setenv("CORVANE_TEST_TOOLS_DIR", dir_.mkdir("tools").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"HOME", "CORVANE_DATA_DIR", "CORVANE_CONFIG_DIR", "CORVANE_TEST_TOOLS_DIR"}) ::unsetenv(v);
  }
  std::string data() const { return (dir_ / "data").string(); }
  // Waiting uses the stepping clock, while tools are started by the real spawner and found in the
  // empty tools folder. What sign-in prints is discarded.
  core::Status sign_in(const std::string& server) {
    main::SignInOutput out;
    return signin::sign_in(server, data(), "Corvane Helper", out, clock_, platform::system_spawner());
  }
  // Two levels are unwrapped: whether the keystore could be read, and whether it has an entry.
  // Both failures give no value, so a missing token here does not tell which one it was.
  std::optional<std::string> token() {
    auto e = keystore::read_signin_entry("Corvane Helper", keystore::kDeviceToken);
    return e && *e ? std::optional<std::string>(std::string((*e)->text())) : std::nullopt;
  }
  // Gives null JSON when the settings cannot be read or do not exist, so an equality check fails
  // plainly instead of dereferencing nothing.
  core::Json stored_settings() {
    auto s = settings::read_helper_json(data());
    return s && *s ? **s : core::Json();
  }
  std::string directory_key() { return crypto::base64url_encode(server_.directory_key()); }
  // Counts by the start of the path, so requests with a query after it are included.
  int count(std::string_view path) {
    int n = 0;
    const core::Json log = server_.log();
    for (const auto& r : log["requests"])
      if (r["path"].get<std::string>().starts_with(path)) ++n;
    return n;
  }

  support::ScopedTempDir dir_;
  support::StandIn server_{"tok-1"};
  SteppingClock clock_;
};

TEST_F(SignIn, StoresTheTokenTheServerAndItsKey) {
  // An old proof key is planted first, so its absence afterwards shows that sign-in removed it.
  ASSERT_TRUE(keystore::save_entry(keystore::entry_path("Corvane Helper", keystore::kPossessionKey), "old").ok());
  // Lets the poll finish although no browser calls back with a proof.
  server_.post("signin", {{"done_without_proof", true}});
  auto done = sign_in(server_.url() + "/");
  ASSERT_TRUE(done.ok()) << done.error().text;
  EXPECT_EQ(token(), "tok-1");
  EXPECT_FALSE(keystore::read_signin_entry("Corvane Helper", keystore::kPossessionKey).value())
      << "a new sign-in drops the old proof key";
  core::Json s = stored_settings();
  EXPECT_EQ(s["server"], server_.url()) << "trailing slash removed";
  EXPECT_EQ(s["directory_key"], directory_key());
  EXPECT_EQ(support::read_file(dir_ / "data/helper.json").find(server_.url()), std::string::npos)
      << "the server stays in the sealed part";

  // The start carries no token or client header; it names the computer, the
  // hardware report and the callback port.
  const core::Json log = server_.log();
  // The log holds the whole exchange. The sign-in requests must go out without a token, since none
  // has been issued yet; the request for the server key comes after them and carries the new one.
  for (const auto& r : log["requests"]) {
    std::string path = r["path"];
    if (path.starts_with("/v1/auth/sign-in/")) {
      EXPECT_TRUE(r["authorization"].is_null()) << path;
      EXPECT_TRUE(r["client_header"].is_null()) << path;
    }
    if (path == "/v1/auth/sign-in/start") {
      auto body = core::Json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["device"], signin::device_name());
      EXPECT_EQ(body["machine"], "") << "no ioreg here";
      EXPECT_TRUE(body["hardware"].is_object());
      EXPECT_TRUE(body["port"].is_number_integer());
    }
    if (path == "/v1/auth/server-key") {
      EXPECT_EQ(r["authorization"], "Bearer tok-1");
    }
  }
}

TEST_F(SignIn, Failures) {
  struct Case {
    const char* name;
    core::Json signin;  // for /_test/signin
    core::Json fail;    // for /_test/fail on the start or poll path, or null
    std::string text;
  };
  const std::string url = server_.url();
  const Case cases[] = {
      {"no code", {{"start", {{"url", url + "/s"}}}}, nullptr, std::string(signin::kNoCode)},
      {"code not a text", {{"start", {{"code", 5}, {"url", url + "/s"}}}}, nullptr, std::string(signin::kNoCode)},
      {"no url", {{"start", {{"code", "c"}}}}, nullptr, std::string(signin::kNoAddress)},
      {"url on another server", {{"start", {{"code", "c"}, {"url", "https://evil.test/s"}}}}, nullptr,
       std::string(signin::kOtherServer)},
      {"url without a slash after the server", {{"start", {{"code", "c"}, {"url", url + "x"}}}}, nullptr,
       std::string(signin::kOtherServer)},
      {"start not JSON", nullptr, {{"path", "/v1/auth/sign-in/start"}, {"status", 200}, {"body", "<html>"}},
       std::string(signin::kUnreadableAnswer)},
      {"start switched off", nullptr,
       {{"path", "/v1/auth/sign-in/start"}, {"status", 403}, {"body", {{"detail", "CV-1007"}}}},
       std::string(signin::kSwitchedOffText)},
      {"start refused with a detail", nullptr,
       {{"path", "/v1/auth/sign-in/start"}, {"status", 500}, {"body", {{"detail", "busy"}}}}, "busy"},
      {"expires at once", {{"expires_in", 0}}, nullptr, std::string(signin::kTooLate)},
      {"never finished", {{"expires_in", 30}}, nullptr, std::string(signin::kTooLate)},
      {"a poll refused", {{"done_without_proof", true}},
       {{"path", "/v1/auth/sign-in/poll"}, {"status", 400}, {"body", {{"error", "bad code"}}}}, "bad code"},
      {"done without a token", {{"done_without_proof", true}, {"token", ""}}, nullptr, std::string(signin::kNoSignIn)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.post("reset", core::Json::object());
    // Puts back the four settings that a row may change, so one row's answers do not reach the
    // next.
    server_.post("signin", {{"start", nullptr}, {"expires_in", nullptr}, {"done_without_proof", false}, {"token", nullptr}});
    if (!c.signin.is_null()) server_.post("signin", c.signin);
    if (!c.fail.is_null()) server_.post("fail", c.fail);
    auto done = sign_in(url);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text, c.text);
    EXPECT_FALSE(token()) << "nothing is stored";
  }
  // Plain http to a host elsewhere is refused.
  auto bad = sign_in("http://example.com");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "the server address must start with https://");
}

TEST_F(SignIn, BusyPollsAreTriedAgain) {
  server_.post("signin", {{"done_without_proof", true}});
  // Two polls are answered with 503 and the third gets through, hence the count of 3 below. Status
  // 429 is then treated the same way, whereas the 400 in the failures above ends the sign-in.
  server_.post("fail", {{"path", "/v1/auth/sign-in/poll"}, {"status", 503}, {"body", {{"detail", "x"}}}, {"count", 2}});
  ASSERT_TRUE(sign_in(server_.url()).ok());
  EXPECT_EQ(count("/v1/auth/sign-in/poll"), 3);
  server_.post("fail", {{"path", "/v1/auth/sign-in/poll"}, {"status", 429}, {"count", 1}});
  ASSERT_TRUE(sign_in(server_.url()).ok());
}

TEST_F(SignIn, DirectoryKey) {
  // Same server with a stored key: the stored one stays, whatever the server says.
  ASSERT_TRUE(signin::fetch_directory_key(data(), server_.url(), "tok-1").ok());
  server_.post("signin", {{"directory_key", "another-key"}});
  // The call succeeds although the server now names another key, and the stored one is kept. A
  // server thus cannot change its key under an address that is already known.
  ASSERT_TRUE(signin::fetch_directory_key(data(), server_.url(), "tok-1").ok());
  EXPECT_EQ(stored_settings()["directory_key"], directory_key());
  // A new server address without a key in its answer: the stored key goes.
  server_.post("signin", {{"directory_key", nullptr}});
  const std::string other = "http://localhost:" + server_.url().substr(server_.url().rfind(':') + 1);
  ASSERT_TRUE(signin::fetch_directory_key(data(), other, "tok-1").ok());
  // The whole object is compared, so this proves that the old key was removed and not left beside
  // the new address.
  EXPECT_EQ(stored_settings(), (core::Json{{"server", other}}));
  // A file where the data folder belongs.
  dir_.write("plain", "x");
  auto bad = signin::fetch_directory_key((dir_ / "plain").string(), server_.url(), "tok-1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, signin::kNoDataFolder);
}

TEST_F(SignIn, Account) {
  struct Case {
    const char* name;
    core::Json fail;    // on the account path, or null
    core::Json whoami;  // the answer, or null for the default
    int outcome;        // 0 a record, 1 not signed in, 2 a failure
    std::string text;   // the failure's text, or the record's e-mail
  };
  const std::string long_name(250, 'n');
  // Being signed out is not an error: 401, and 403 without a known code, give a success without a
  // record. The switched-off code, a server error, an unreadable answer and a closed connection
  // are failures with their own texts.
  const Case cases[] = {
      {"a record", nullptr, nullptr, 0, "editor@example.test"},
      {"empty and long texts", nullptr, {{"user", ""}, {"name", long_name}}, 0, ""},
      {"401", {{"status", 401}}, nullptr, 1, ""},
      {"403 switched off", {{"status", 403}, {"body", {{"code", "CV-1007"}}}}, nullptr, 2,
       std::string(signin::kSwitchedOffText)},
      {"403 otherwise", {{"status", 403}, {"body", {{"code", "x"}}}}, nullptr, 1, ""},
      {"500", {{"status", 500}, {"body", "<html>"}}, nullptr, 2, std::string(signin::kServerRefused)},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, nullptr, 2, std::string(signin::kUnreadableAnswer)},
      {"no answer", {{"close", true}}, nullptr, 2, std::string(signin::kNotReached)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent for every row, so a row without an answer of its own gets the default back and not the
    // previous row's.
    server_.post("signin", {{"whoami", c.whoami.is_null() ? core::Json{{"name", "Test Editor"}, {"user", "editor@example.test"}}
                                                          : c.whoami}});
    if (!c.fail.is_null()) {
      // The rows are const, so the path is added to a copy.
      core::Json f = c.fail;
      f["path"] = "/v1/whoami";
      server_.post("fail", f);
    }
    auto got = signin::account(server_.url(), "tok-1");
    if (c.outcome == 2) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, c.text);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_EQ(got->has_value(), c.outcome == 0);
    if (c.outcome != 0) continue;
    // An empty text marks the row with the odd values: the empty e-mail becomes null and the name
    // of 250 letters is cut to 200.
    if (c.text.empty()) {
      EXPECT_TRUE((*got)->email.is_null());
      EXPECT_EQ((*got)->name, std::string(200, 'n'));
    } else {
      EXPECT_EQ((*got)->email, c.text);
      EXPECT_EQ((*got)->name, "Test Editor");
    }
  }
}

TEST_F(SignIn, SignOutAndTheTokenCheck) {
  // Stores the server's address in the settings. Sign-out is given just the data folder and the
  // keystore name, so this is where it finds out whom to tell.
  ASSERT_TRUE(signin::fetch_directory_key(data(), server_.url(), "tok-1").ok());
  ASSERT_TRUE(keystore::save_device_token("Corvane Helper", "tok-1").ok());
  ASSERT_TRUE(keystore::save_entry(keystore::entry_path("Corvane Helper", keystore::kPossessionKey), "k").ok());
  ASSERT_TRUE(signin::sign_out(data(), "Corvane Helper").ok());
  EXPECT_FALSE(token());
  EXPECT_FALSE(keystore::read_signin_entry("Corvane Helper", keystore::kPossessionKey).value());
  EXPECT_EQ(server_.log()["requests"].back()["path"], "/v1/auth/logout");
  // The logout request carries the token, so sign-out has to read it before it deletes the entry.
  EXPECT_EQ(server_.log()["requests"].back()["authorization"], "Bearer tok-1");
  EXPECT_EQ(stored_settings()["server"], server_.url()) << "the settings stay";
  ASSERT_TRUE(signin::sign_out(data(), "Corvane Helper").ok()) << "already signed out";
  EXPECT_EQ(count("/v1/auth/logout"), 1) << "without a token the server is not told";

  using signin::TokenCheck;
  struct Case {
    const char* name;
    core::Json fail;
    TokenCheck want;
  };
  // Reached means that the server dealt with the token, even if it answered 401. Refused needs
  // both status 403 and the code; the same code with 500, or a 403 with a web page, decides
  // nothing.
  const Case cases[] = {
      {"answered", nullptr, TokenCheck::kReached},
      {"401", {{"status", 401}}, TokenCheck::kReached},
      {"still switched off", {{"status", 403}, {"body", {{"detail", "CV-1007"}}}}, TokenCheck::kRefused},
      {"another 403", {{"status", 403}, {"body", "<html>"}}, TokenCheck::kUndecided},
      {"500", {{"status", 500}, {"body", {{"detail", "CV-1007"}}}}, TokenCheck::kUndecided},
      {"no answer", {{"close", true}}, TokenCheck::kUndecided},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fail.is_null()) {
      core::Json f = c.fail;
      f["path"] = "/v1/tokens";
      server_.post("fail", f);
    }
    EXPECT_EQ(signin::get_with_token(server_.url(), "tok-1"), c.want);
  }
  // An address that cannot be used is reported as undecided, like a server that does not answer.
  EXPECT_EQ(signin::get_with_token("ftp://x", "tok-1"), TokenCheck::kUndecided);
}

TEST(SignInRules, Callback) {
  struct Case {
    std::string line;
    std::optional<std::string> proof;
  };
  const std::string p20(20, 'a'), p100(100, 'Z');
  // A proof has 20 to 100 characters, which may be letters, digits, a hyphen or an underscore, and
  // ends at a space or the end of the line. The rows with 19 and 101 sit just outside the limits.
  // A percent sign is not decoded, so it makes the proof invalid, as a dot does.
  const Case cases[] = {
      {"GET /corvane-signin?proof=" + p20 + " HTTP/1.1", p20},
      {"GET /corvane-signin?proof=" + p100, p100},
      {"GET /corvane-signin?proof=abc-_0123456789ABCDEF", "abc-_0123456789ABCDEF"},
      {"GET /corvane-signin?proof=" + std::string(19, 'a') + " HTTP/1.1", std::nullopt},
      {"GET /corvane-signin?proof=" + std::string(101, 'a'), std::nullopt},
      {"GET /corvane-signin?proof=aaaaaaaaaa.aaaaaaaaaa", std::nullopt},
      {"GET /corvane-signin?proof=aaaaaaaaaa%20aaaaaaaaa", std::nullopt},
      {"GET /favicon.ico HTTP/1.1", std::nullopt},
      {"GET /corvane-signin?proof=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(signin::callback_proof(c.line), c.proof);
  }
  // A request without a valid proof gets an empty 404. Its length is still stated, so the browser
  // knows that no body follows.
  EXPECT_EQ(signin::callback_answer(false),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(signin::callback_answer(true).starts_with("HTTP/1.1 200 OK\r\n"));
  // The stated length must equal the size of the page in bytes; a smaller number would cut the
  // page short in the browser.
  EXPECT_TRUE(signin::callback_answer(true).ends_with(
      "Content-Length: " + std::to_string(signin::kSignInPage.size()) + "\r\nConnection: close\r\n\r\n" +
      std::string(signin::kSignInPage)));
}

TEST(SignInRules, ServerErrorText) {
  auto answered = [](long status, std::string body) {
    http::Failure f;
    f.answered = true;
    f.status = status;
    f.body = std::move(body);
    return f;
  };
  struct Case {
    const char* name;
    http::Failure failure;
    std::string text;
  };
  // The known codes with status 403 give a fixed text. Otherwise `error` is preferred to `detail`,
  // and the text chosen is cut at 300 characters. A value that is not text, or a body that is not
  // JSON, falls back to the general refusal.
  const Case cases[] = {
      {"no answer", http::Failure{}, "the server could not be reached"},
      {"detail", answered(500, R"({"detail":"busy"})"), "busy"},
      {"error before detail", answered(400, R"({"detail":"d","error":"e"})"), "e"},
      {"not JSON", answered(500, "<html>"), "the server refused"},
      {"a number", answered(500, R"({"error":5})"), "the server refused"},
      {"switched off", answered(403, R"({"error":"CV-1007"})"), "CV-1007: Can't reach Corvane right now"},
      {"refused program", answered(403, R"({"code":"CV-1002"})"), "CV-1002: Can't reach Corvane right now"},
      {"cut to 300", answered(500, R"({"error":")" + std::string(400, 'e') + R"("})"), std::string(300, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signin::server_error_text(c.failure), c.text);
  }
}

TEST(SignInRules, DeviceName) {
  struct Case {
    const char* computername;  // nullptr: unset
    const char* hostname;
    std::string want;
  };
  // Must outlive the table, which keeps a bare pointer to its characters.
  const std::string seventy(70, 'm');
  // COMPUTERNAME is tried first. If it is blank the default name is used and the host name is not
  // asked, but an unreadable byte does lead on to the host name. Outer spaces of the host name are
  // kept, and 70 letters are cut to 60.
  const Case cases[] = {
      {"Edit Bay", "host", "Edit Bay"},
      {"   ", "host", "Corvane PC"},
      {nullptr, " host ", " host "},
      {"\xff", "host", "host"},
      {nullptr, nullptr, "Corvane PC"},
      {seventy.c_str(), nullptr, std::string(60, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Both variables are set or cleared in every round, so a row without a value does not see the
    // one before it.
    c.computername ? ::setenv("COMPUTERNAME", c.computername, 1) : ::unsetenv("COMPUTERNAME");
    c.hostname ? ::setenv("HOSTNAME", c.hostname, 1) : ::unsetenv("HOSTNAME");
    EXPECT_EQ(signin::device_name(), c.want);
  }
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
}

}  // namespace
