/*
 * Signs this computer in and out at a server and turns failed requests into user texts. sign_in
 * opens a loopback listener, sends the start request, passes the browser address on, then
 * alternates between taking callbacks and polling until the server answers "done" with a token.
 * The token reaches the keystore before fetch_directory_key writes the server and its key to the
 * settings. account and get_with_token send a token their caller supplies, sign_out the stored
 * one. The refusal tests at the top decide which fixed text or verdict a failure becomes.
 */
#include "lifecycle/signin.h"


#include <cstdlib>
#include <filesystem>

#include "core/constants.h"
#include "core/fsutil.h"
#include "core/keystore.h"
#include "core/settings.h"
#include "core/textfmt.h"
#include "lifecycle/hardware.h"
#include "pipeline/brain.h"
#include "pipeline/runner.h"
#include "platform/host.h"
#include "platform/net.h"

namespace signin {
namespace {

// A member that is missing, not a string or different does not end the search: with status 403,
// {"error": 7, "code": "CV-1007"} still matches on `code`. The same body with status 500 does not.
bool names_code(long status, const core::Json& answer, std::string_view code) {
  if (status != 403 && status != 4403) return false;
  if (!answer.is_object()) return false;
  for (const char* member : {"detail", "error", "code"}) {
    auto it = answer.find(member);
    if (it != answer.end() && it->is_string() && it->get_ref<const std::string&>() == code)
      return true;
  }
  return false;
}

}  // namespace

bool classify_refusal(long status, const core::Json& answer) {
  return names_code(status, answer, "CV-1007");
}

bool classify_unreachable(long status, const core::Json& answer) {
  return names_code(status, answer, "CV-1002");
}

std::string reach_error(std::string_view context, const http::Failure& failure) {
  if (failure.answered) {
    auto parsed = core::parse_json(failure.body);
    // An unreadable body becomes a null Json, which neither classify call accepts, so the failure
    // falls through to the status code text.
    core::Json body = parsed ? std::move(*parsed) : core::Json();
    if (classify_refusal(failure.status, body)) return std::string(kSwitchedOffText);
    if (classify_unreachable(failure.status, body)) return std::string(kRefusedProgramText);
    std::string status_text = failure.url + ": status code " + std::to_string(failure.status);
    return std::string(context) + ": " + status_text;
  }
  return std::string(context) + ": " + failure.text;
}

std::string reach_message(std::string_view error_text) {
  // Searches inside the text instead of comparing it, so a fixed text that was wrapped in a prefix
  // is still found and the prefix is dropped. CV-1007 wins when both occur.
  if (error_text.find(kSwitchedOffText) != std::string_view::npos) return std::string(kSwitchedOffText);
  if (error_text.find(kRefusedProgramText) != std::string_view::npos)
    return std::string(kRefusedProgramText);
  return "sign in again: " + std::string(error_text);
}


// ---------------------------------------------------------------- sign-in

namespace {

constexpr std::size_t kReasonChars = 300;
constexpr std::size_t kAccountChars = 200;

core::Error failure(std::string text) { return core::fail(kFailed, std::move(text)); }

core::Json parsed_or_null(std::string_view body) {
  auto parsed = core::parse_json(body);
  return parsed ? std::move(*parsed) : core::Json();
}

// The pointer refers into `object` and holds only while that Json lives unchanged. Null covers a
// non-object, a missing member and a member that is not a string.
const std::string* text_member(const core::Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

http::AgentOptions agent_options(std::chrono::seconds overall) {
  http::AgentOptions o;
  o.overall_limit = overall;
  o.max_redirects = 0;
  return o;
}

// A request to the server with the device token and the client header.
http::Request with_token(std::string method, std::string url, std::string_view token) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Callers pass the bare token: the "Bearer " prefix is put on here.
  brain::client_header(r, "Bearer " + std::string(token));
  return r;
}

// Serves the callbacks waiting on the listener, one after another. Answers
// the last accepted proof, if any; a refused request ends the pass.
std::optional<std::string> take_callbacks(int listener) {
  std::optional<std::string> proof;
  for (;;) {
    auto conn = platform::accept_connection(listener);
    if (!conn) break;  // none waiting, or any other error
    (void)platform::set_socket_limits(conn->get(), std::chrono::seconds(3), std::chrono::seconds(3));
    // One read of at most 2,048 bytes: the callback is one short line.
    char buf[kCallbackBytes] = {};
    // A failed read is treated as an empty text, which holds no proof, so the connection gets the
    // 404 and the pass ends.
    auto n = platform::receive_some(conn->get(), std::span<char>(buf, sizeof buf));
    std::string text = textfmt::lossy_utf8(std::string_view(buf, n ? *n : 0));
    std::string_view line(text);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto got = callback_proof(line);
    (void)platform::send_all(conn->get(), callback_answer(got.has_value()));
    // Keeps a proof accepted earlier in this pass. Connections still waiting are left to the next
    // pass, so sign_in gets back to its deadline check between refused requests.
    if (!got) break;
    proof = std::move(got);
  }
  return proof;
}

}  // namespace

std::string server_error_text(const http::Failure& f) {
  if (!f.answered) return std::string(kNotReached);
  core::Json body = parsed_or_null(f.body);
  if (classify_refusal(f.status, body)) return std::string(kSwitchedOffText);
  if (classify_unreachable(f.status, body)) return std::string(kRefusedProgramText);
  // `error` is preferred to `detail`, and one that is not a string counts as absent.
  const std::string* text = text_member(body, "error");
  if (!text) text = text_member(body, "detail");
  return textfmt::first_chars(textfmt::lossy_utf8(text ? *text : std::string(kServerRefused)), kReasonChars);
}

std::string device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(name);
    if (!v || !textfmt::is_utf8(v)) continue;
    std::string text = v;
    // A blank value ends the search: a COMPUTERNAME of spaces gives the fallback name even when
    // HOSTNAME is set. An unset or non-UTF-8 value moves on to the next name instead.
    if (runner::trim_white_space(text).empty()) return "Corvane PC";
    return textfmt::first_chars(text, 60);
  }
  return "Corvane PC";
}

std::optional<std::string> callback_proof(std::string_view line) {
  if (!line.starts_with(kCallbackPrefix)) return std::nullopt;
  std::string_view proof = line.substr(kCallbackPrefix.size());
  // The proof ends at the first space, where the HTTP version begins. The prefix followed by 20
  // letters and " HTTP/1.1" gives those 20 letters; 19 letters, or a further "&" parameter, gives
  // none.
  proof = proof.substr(0, proof.find(' '));
  if (proof.size() < 20 || proof.size() > 100) return std::nullopt;
  for (char c : proof) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(proof);
}

// `Connection: close` fits take_callbacks, which serves one request per connection. The request
// address carries the proof, so no-referrer keeps that address out of later Referer headers.
std::string callback_answer(bool accepted) {
  std::string_view body = accepted ? kSignInPage : std::string_view();
  std::string out = accepted ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string machine_id(platform::Spawner& spawner) {
  // The same 15-second limit as every other tool: a hung ioreg must not
  // hold the sign-in for ever.
  std::string out = hardware::run_with_limit(spawner, platform::system_tool(platform::kIoreg),
                                             {"-rd1", "-c", "IOPlatformExpertDevice"});
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string_view line(out.data() + at, nl - at);
    at = nl + 1;
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    // A line such as "IOPlatformUUID" = "AB-12" is cut after its last "=", trimmed and stripped of
    // its quotes, which leaves AB-12. The first line that names the key decides.
    auto eq = line.rfind('=');
    std::string value = runner::trim_white_space(eq == std::string_view::npos ? line : line.substr(eq + 1));
    std::string_view v(value);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return "";
}

core::Status sign_in(std::string_view server_text, const std::string& data_folder, std::string_view service,
                     main::SignInOutput& out, platform::Clock& clock, platform::Spawner& spawner) {
  auto server = brain::check_server_address(server_text);
  if (!server) return failure(server.error().text);
  // The listener lives as long as this call: its Fd closes on every way out.
  auto listener = platform::listen_loopback();
  // The listener must not block: take_callbacks accepts until nothing waits, and a blocking accept
  // would hold up the polls and the deadline.
  if (!listener || !platform::set_nonblocking(listener->fd.get(), true)) return failure(std::string(kNotReady));

  // Start and poll carry neither the token nor the client header.
  http::Agent agent(agent_options(std::chrono::seconds(30)));
  http::Request start;
  start.method = "POST";
  start.url = *server + std::string(constants::kPathSignInStart);
  start.headers.push_back({"Content-Type", "application/json"});
  // The listener is opened before this request because its port goes into the body.
  start.body = core::compact(core::Json{{"device", device_name()},
                                        {"hardware", hardware::probe(data_folder, spawner, clock)},
                                        {"machine", machine_id(spawner)},
                                        {"port", listener->port}});
  auto started = agent.fetch(start);
  if (!started.ok()) return failure(server_error_text(started.failure()));
  auto answer = core::parse_json(started.response().body);
  if (!answer) return failure(std::string(kUnreadableAnswer));
  // `code` and `url` point into `answer`, which has to stay alive and unchanged through the
  // polling loop.
  const std::string* code = text_member(*answer, "code");
  if (!code) return failure(std::string(kNoCode));
  const std::string* url = text_member(*answer, "url");
  if (!url) return failure(std::string(kNoAddress));
  // The slash closes the host part: without it, an address whose host merely begins with the
  // server's name would pass.
  if (!url->starts_with(*server + "/")) return failure(std::string(kOtherServer));
  main::emit_signin_url(out, *url);

  // `expires_in` can shorten the 600-second limit but not extend it: 120 gives 120, 9000 gives
  // 600, and 0 ends the sign-in at the first deadline check. A negative or non-integer value
  // leaves 600.
  std::int64_t limit_s = kSignInLimit.count();
  if (auto it = answer->find("expires_in"); it != answer->end() && it->is_number_integer()) {
    // Compared as unsigned, so a number too large for int64 is cut to the limit and does not turn
    // negative.
    if (it->is_number_unsigned()) {
      limit_s = std::min<std::uint64_t>(it->get<std::uint64_t>(), std::uint64_t(limit_s));
    } else if (it->get<std::int64_t>() >= 0) {
      limit_s = std::min<std::int64_t>(it->get<std::int64_t>(), limit_s);
    }
  }
  const auto deadline = clock.monotonic() + std::chrono::seconds(limit_s);
  auto last_poll = clock.monotonic();
  std::string proof;
  bool new_proof = false;
  for (;;) {
    // Each `continue` below comes back to this check. A poll under way when the deadline passes is
    // still finished, and its "done" is accepted.
    if (clock.monotonic() >= deadline) return failure(std::string(kTooLate));
    clock.sleep_for(std::chrono::milliseconds(100), std::stop_token());
    if (auto got = take_callbacks(listener->fd.get())) {
      proof = std::move(*got);
      new_proof = true;
    }
    auto since = clock.monotonic() - last_poll;
    // Whole seconds, rounded down, so 1.9 counts as 1. A proof that arrives 1.2 s after the last
    // poll is sent at once; one that arrives after 0.5 s waits for the full second. Without a new
    // proof the gap is two seconds.
    auto whole = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
    if (!(whole >= 2 || (new_proof && whole >= 1))) continue;

    http::Request poll;
    poll.method = "POST";
    poll.url = *server + std::string(constants::kPathSignInPoll);
    poll.headers.push_back({"Content-Type", "application/json"});
    // `proof` is empty until a callback brings one, and later polls send it again.
    poll.body = core::compact(core::Json{{"code", *code}, {"proof", proof}});
    auto polled = agent.fetch(poll);
    last_poll = clock.monotonic();
    if (!polled.ok()) {
      const auto& f = polled.failure();
      // No answer, 429 and 5xx count as passing trouble. new_proof stays set, so a fresh proof is
      // tried again after one second; other error statuses end the sign-in.
      if (!f.answered || f.status == 429 || (f.status >= 500 && f.status <= 599)) continue;
      return failure(server_error_text(f));
    }
    auto state = core::parse_json(polled.response().body);
    if (!state) return failure(std::string(kUnreadableAnswer));
    const std::string* word = text_member(*state, "state");
    if (!word || *word != "done") {
      new_proof = false;
      continue;
    }
    const std::string* token = text_member(*state, "token");
    if (!token || token->empty()) return failure(std::string(kNoSignIn));
    // Old entries go first so that they do not stay beside the new token. If saving then fails,
    // the earlier sign-in is already gone.
    if (auto removed = keystore::remove_signin_entries(service); !removed) return removed;
    if (auto saved = keystore::save_device_token(service, *token); !saved) return saved;
    return fetch_directory_key(data_folder, *server, *token);
  }
}

core::Status fetch_directory_key(const std::string& data_folder, const std::string& server,
                                 std::string_view device_token) {
  const auto stored_server = settings::get_string(data_folder, "server");
  const auto stored_key = settings::get_string(data_folder, "directory_key");
  // The server is compared as exact text. When this holds, a key fetched below is ignored.
  const bool keep_stored = stored_server && *stored_server == server && stored_key;

  std::optional<std::string> given;
  {
    http::AgentOptions o;
    o.overall_limit = std::chrono::seconds(30);
    http::Agent agent(o);
    auto r = agent.fetch(with_token("GET", server + std::string(constants::kPathServerKey), device_token));
    if (r.ok()) {
      auto body = core::parse_json(r.response().body);
      if (body) {
        if (const std::string* key = text_member(*body, "directory_key")) given = *key;
      }
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  if (!std::filesystem::is_directory(data_folder, ec)) return failure(std::string(kNoDataFolder));

  core::Json object = core::Json::object();
  auto read = settings::read_helper_json(data_folder);
  if (!read) {
    // When the settings reader fails, the plain JSON is tried so that the other settings survive
    // the rewrite. If that fails too, the file is rebuilt from an empty object.
    auto plain = fsutil::read_file(fsutil::join(data_folder, "helper.json"));
    if (plain) {
      auto parsed = core::parse_json(*plain);
      if (parsed && parsed->is_object()) object = std::move(*parsed);
    }
  } else if (*read && (*read)->is_object()) {
    object = std::move(**read);
  }
  if (!keep_stored) {
    if (given) {
      object["directory_key"] = *given;
    } else {
      // A key still present here was not stored together with this server address, so it must not
      // stay beside it.
      object.erase("directory_key");
    }
  }
  object["server"] = server;
  core::Json sealed = core::Json::object();
  for (auto& [name, value] : settings::sealed_key_entries(object)) sealed[name] = std::move(value);
  // Sealing comes before the write: if it fails, write_helper_json does not run.
  if (auto s = settings::seal_secret_keys(data_folder, &sealed); !s) return s;
  return settings::write_helper_json(data_folder, object);
}

core::Result<std::optional<Account>> account(std::string_view server_text, std::string_view device_token) {
  auto server = brain::check_server_address(server_text);
  if (!server) return failure(server.error().text);
  http::AgentOptions o;
  o.overall_limit = std::chrono::seconds(15);
  http::Agent agent(o);
  auto r = agent.fetch(with_token("GET", *server + std::string(constants::kPathWhoami), device_token));
  if (r.ok()) {
    auto body = core::parse_json(r.response().body);
    if (!body) return failure(std::string(kUnreadableAnswer));
    // Null stands for a missing, empty or non-text member, so a JSON body that is not an object
    // still gives a record, with both fields null.
    auto field = [&](const char* name) {
      const std::string* t = text_member(*body, name);
      return t && !t->empty() ? core::Json(textfmt::first_chars(textfmt::lossy_utf8(*t), kAccountChars)) : core::Json();
    };
    return std::optional<Account>(Account{field("user"), field("name")});
  }
  const auto& f = r.failure();
  if (f.answered && f.status == 401) return std::optional<Account>();
  // A 403 without CV-1007, one with CV-1002 included, reads as not signed in. Status 4403 skips
  // this branch and gets its text from server_error_text.
  if (f.answered && f.status == 403) {
    if (classify_refusal(f.status, parsed_or_null(f.body))) return failure(std::string(kSwitchedOffText));
    return std::optional<Account>();
  }
  return failure(server_error_text(f));
}

core::Status sign_out(const std::string& data_folder, std::string_view service) {
  const core::Json stored = settings::read_settings(data_folder);
  auto token = keystore::read_signin_entry(service, keystore::kDeviceToken);
  const std::string* server_text = text_member(stored, "server");
  // The logout request needs the token, so it goes out before the removal below. Its result is
  // ignored, which lets a computer without a connection sign out locally.
  if (server_text && token && *token && !(*token)->text().empty()) {
    if (auto server = brain::check_server_address(*server_text)) {
      http::AgentOptions o;
      o.overall_limit = std::chrono::seconds(15);
      http::Agent agent(o);
      http::Request r = with_token("POST", *server + std::string(constants::kPathLogout), (*token)->text());
      (void)agent.send(r);  // what the server says changes nothing here
    }
  }
  if (auto removed = keystore::remove_entry(service, keystore::kDeviceToken); !removed) return removed;
  return keystore::remove_entry(service, keystore::kPossessionKey);
}

TokenCheck get_with_token(std::string_view server_text, std::string_view device_token) {
  auto server = brain::check_server_address(server_text);
  if (!server) return TokenCheck::kUndecided;
  http::AgentOptions o;
  o.overall_limit = std::chrono::seconds(15);
  http::Agent agent(o);
  auto r = agent.fetch(with_token("GET", *server + std::string(constants::kPathTokens), device_token));
  if (r.ok()) return TokenCheck::kReached;
  const auto& f = r.failure();
  if (!f.answered) return TokenCheck::kUndecided;
  // A 401 counts as reached because the question is whether the switch-off persists, not whether
  // the token is good. A 403 with CV-1002 or a 500 stays undecided.
  if (f.status == 401) return TokenCheck::kReached;
  return classify_refusal(f.status, parsed_or_null(f.body)) ? TokenCheck::kRefused : TokenCheck::kUndecided;
}

}  // namespace signin
