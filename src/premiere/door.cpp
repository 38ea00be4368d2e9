/*
 * Serves the panel's HTTP calls on a loopback port, one request per connection. open_door takes
 * the port, writes the door file with the secret and starts the accept thread, which hands
 * connections to threads of their own up to a limit. There serve_connection feeds the growing
 * bytes to read_request until a request or a refusal comes out. handle_request then checks the
 * caller and the route, and stores log lines, answers by itself or passes the call on to the
 * server. The threads share one DoorState, whose live counter must go up before a connection
 * thread starts and down once when it ends.
 */
#include "premiere/door.h"

#include <sys/types.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/pclog.h"
#include "core/sync.h"
#include "core/textfmt.h"
#include "lifecycle/signin.h"
#include "pipeline/brain.h"
#include "pipeline/quiet.h"
#include "pipeline/runner.h"
#include "platform/net.h"

namespace door {
namespace {

using usererr::UserErrorKind;

// Atomic because connection threads read these while the test hooks may change them.
// serve_connection loads both once at its start, so a change affects later connections only.
std::atomic<std::int64_t> g_receive_limit_ms{std::chrono::milliseconds(kReceiveLimit).count()};
std::atomic<std::int64_t> g_request_limit_ms{std::chrono::milliseconds(kRequestLimit).count()};

// `s` without Unicode white space at its end. The text is valid UTF-8.
std::string_view trim_end(std::string_view s) {
  // The end of the last character that is not white space. Scanning forward keeps whole UTF-8
  // characters together: for "a b \r\n" it moves to 1, stays there over the blank, moves to 3 and
  // stays, which gives "a b".
  std::size_t keep = 0;
  for (std::size_t at = 0; at < s.size();) {
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                              utf8proc_ssize_t(s.size() - at), &c);
    std::size_t step = n > 0 ? std::size_t(n) : 1;
    if (n <= 0 || !textfmt::is_white_space(char32_t(c))) keep = at + step;
    at += step;
  }
  return s.substr(0, keep);
}

using textfmt::ascii_lower;

// Bytes of 0x80 and above are refused whether char is signed or not: they are then either
// negative, so below 0x20, or above 0x7E.
bool printable_ascii(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

ReadOutcome refused(int status, std::string_view text) {
  ReadOutcome o;
  o.kind = ReadOutcome::kRefused;
  o.status = status;
  o.text = text;
  return o;
}

// Words of the request line, split at blanks (runs of blanks count once).
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// Fills method and target only when the whole line passes. "GET /a?x=1 HTTP/1.1" does; a target
// with ".." or "//" anywhere, its query included, does not. The leading "/" matters to pass_on,
// which appends the target directly to the server's address.
bool good_request_line(std::string_view line, DoorRequest& req) {
  auto words = words_of(line);
  if (words.size() < 3) return false;
  std::string_view target = words[1];
  if (!words[2].starts_with("HTTP/1.")) return false;
  if (target.empty() || target[0] != '/') return false;
  if (target.find("..") != std::string_view::npos || target.find("//") != std::string_view::npos)
    return false;
  req.method = std::string(words[0]);
  req.target = std::string(target);
  return true;
}

// The comparison is exact, so `name` must be in lower case, as read_request stores the names. The
// first of several equal headers wins, and the pointer is valid only while `headers` is unchanged.
const std::string* first_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.first == name) return &h.second;
  return nullptr;
}

Answer json_answer(int status, std::string body) { return Answer{status, "application/json", std::move(body)}; }

std::string health_body() {
  return json_text(core::Json{{"helper", std::string(constants::kVersion)},
                              {"ok", true},
                              {"server", std::string(quiet::state_name(quiet::state()))}});
}

std::string starting_body() {
  return json_text(usererr::error_body(UserErrorKind::Door, kStarting, core::Json{{"starting", true}}, true));
}

// The code appears three times, so "CV-1002" gives that text as `code`, as `error` and at the
// start of `message`.
std::string fixed_refusal_body(std::string_view code) {
  std::string c(code);
  return json_text(core::Json{{"code", c}, {"error", c}, {"message", c + ": Can't reach Corvane right now"}});
}

// Passes the panel's call on to the server with this computer's token.
Answer pass_on(DoorState& state, const DoorRequest& req) {
  http::Request out;
  out.method = req.method;
  out.url = state.server + req.target;
  brain::client_header(out, "Bearer " + state.device_token);
  if (!req.body.empty()) {
    // Only the panel's content type goes along, and only a short printable
    // one: a CR or LF inside it would let the panel add headers of its own.
    auto type = find_content_type(req.headers);
    bool usable = type && type->size() < 100 && printable_ascii(*type);
    out.headers.push_back({"Content-Type", usable ? *type : std::string("application/json")});
    out.body = req.body;
  }
  auto got = state.agent.send(out);
  // This failure gets its own answer and leaves the service state alone; the other send failures
  // below mark the service offline.
  if (!got && got.error().reason == http::kAnswerCutOff)
    return json_answer(502, error_body(UserErrorKind::Server, kAnswerUnreadable));
  if (!got) {
    quiet::set_state_unless_final(quiet::ServiceState::kOffline);
    return json_answer(502, offline_body());
  }
  // The server's content type is written unchanged into the panel's answer head, where a line
  // break would start a new header. A missing, long or unprintable one is therefore replaced by
  // the neutral binary type.
  std::string type = got->header("content-type").value_or("");
  if (type.empty() || type.size() >= 100 || !printable_ascii(type)) type = "application/octet-stream";
  // switched_off_answer runs first as an argument, and its body wins over the refused-program one.
  // Either body goes out with status 403, whatever status the server sent.
  auto replacement = refused_program_answer(got->status, got->body,
                                            switched_off_answer(got->status, got->body));
  if (replacement) return json_answer(403, std::move(*replacement));
  return Answer{int(got->status), std::move(type), std::move(got->body)};
}

}  // namespace

// ---------------------------------------------------------------- the reader

ReadOutcome read_request(std::string_view bytes, bool at_end) {
  // For bytes that are already complete or looked at only once: the parse starts at the first byte
  // and its progress is thrown away.
  ReaderState fresh;
  return read_request(bytes, at_end, fresh);
}

// Resumes where the last call stopped. `bytes` must be the same data as before, grown only at its
// end, because `st` holds offsets into it. Once a request has come out, its parts have been moved
// from `st`, so a further request needs a fresh state.
ReadOutcome read_request(std::string_view bytes, bool at_end, ReaderState& st) {
  while (!st.head_done) {
    // The limit covers the whole head, not one line: after 100 bytes of earlier lines, this one
    // may take kHeadBytes - 100. The subtraction cannot wrap, because a line longer than the room
    // is refused before `pos` moves past it.
    const std::size_t room = kHeadBytes - st.pos;  // what this line may still take
    // Skips what was already searched. If a line starts at 40 and 70 bytes had come in without a
    // line end, the next search starts at 70; without this, slow input would be scanned again from
    // the line's start on each read.
    const std::size_t nl = bytes.find('\n', std::max(st.pos, st.scanned));
    if (nl == std::string_view::npos) {
      // An overlong line is refused without waiting for its end. A connection that closes before
      // sending anything also lands here and gets a 400.
      if (bytes.size() - st.pos > room || at_end) return refused(400, kUnreadable);
      st.scanned = bytes.size();
      return ReadOutcome{};
    }
    const std::size_t len = nl + 1 - st.pos;
    if (len > room) return refused(400, kUnreadable);
    std::string_view raw = bytes.substr(st.pos, len);
    st.pos += len;
    // Must come before trim_end, which relies on valid UTF-8. Only head lines are checked this
    // way; the body is taken as raw bytes.
    if (!textfmt::is_utf8(raw)) return refused(400, kUnreadable);
    std::string_view line = trim_end(raw);
    if (st.first) {
      st.first = false;
      if (!good_request_line(line, st.request)) return refused(400, kUnreadable);
      continue;
    }
    // A blank line ends the head. The length rules wait until here because the headers they
    // concern may come in any order.
    if (line.empty()) {
      // Chunked bodies are not decoded here, so the body's size can come only from Content-Length.
      if (has_transfer_encoding(st.request.headers)) return refused(400, kSendWithLength);
      if (const auto* cl = find_content_length(st.request.headers)) {
        auto n = parse_content_length(cl->second);
        if (!n) return refused(400, kUnreadable);
        // Decided from the announced length alone, before the connection loop collects the body.
        if (*n > kBodyBytes) return refused(413, kTooLarge);
        st.length = *n;
      }
      st.head_done = true;
      break;
    }
    // Splits at the first colon only, so "Host: localhost:5000" becomes "host" with the value
    // "localhost:5000".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return refused(400, kUnreadable);
    st.request.headers.emplace_back(ascii_lower(runner::trim_white_space(line.substr(0, colon))),
                                    runner::trim_white_space(line.substr(colon + 1)));
  }
  // `pos` is now the first byte of the body and at most bytes.size(), so the subtraction cannot
  // wrap. A body still short when the input ends is refused, not passed on in part.
  if (bytes.size() - st.pos < st.length) {
    if (at_end) return refused(400, kUnreadable);
    return ReadOutcome{};
  }
  DoorRequest req = std::move(st.request);
  req.body = zeroed_buffer(std::size_t(st.length));
  // Copies exactly the announced length; bytes after it are ignored, since a connection carries
  // one request.
  if (st.length > 0) std::memcpy(req.body.data(), bytes.data() + st.pos, std::size_t(st.length));
  ReadOutcome o;
  o.kind = ReadOutcome::kRequest;
  o.request = std::move(req);
  return o;
}

bool has_transfer_encoding(const Headers& headers) {
  return first_header(headers, "transfer-encoding") != nullptr;
}

const std::pair<std::string, std::string>* find_content_length(const Headers& headers) {
  for (const auto& h : headers)
    if (h.first == "content-length") return &h;
  return nullptr;
}

// "+12" gives 12, while "", "-1" and "1 2" give none. A number past 64 bits, such as
// 18446744073709551616, also gives none, so the reader answers 400 for it and not 413.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string zeroed_buffer(std::size_t length) { return std::string(length, '\0'); }

// ---------------------------------------------------------------- answers

std::string_view reason_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Answer";
  }
}

// The content type goes in as it is, so callers must pass one without line breaks. The last header
// tells the client that the connection ends with this answer, and the empty line after it closes
// the head.
std::string answer_head(int status, std::string_view content_type, std::size_t body_length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_text(status)) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(body_length) + "\r\n";
  head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  return head;
}

// The body is sent only after the whole head went out; the first failure is returned.
core::Status write_answer(int socket, const Answer& answer) {
  auto head = platform::send_all(socket, answer_head(answer.status, answer.content_type, answer.body.size()));
  if (!head) return head;
  return platform::send_all(socket, answer.body);
}

std::string json_text(const core::Json& value) { return core::compact(value); }

std::string error_body(UserErrorKind kind, std::string_view text) {
  // As a warning: at most 20 lines a minute, so a client that knocks
  // thousands of times cannot flood the log.
  return json_text(usererr::error_body(kind, text, core::Json::object(), true));
}

Answer error_answer(int status, std::string_view text) {
  return json_answer(status, error_body(UserErrorKind::Door, text));
}

std::string offline_body() {
  return json_text(usererr::error_body(UserErrorKind::Server, kNoServer,
                                       core::Json{{"offline", true}, {"retrying", true}}, true));
}

std::string refused_program_body() { return fixed_refusal_body("CV-1002"); }
std::string switched_off_body() { return fixed_refusal_body("CV-1007"); }

// ---------------------------------------------------------------- routes

bool is_fixed_route(std::string_view method, std::string_view target) {
  // Compares the whole target, query included, so "/log?x=1" is no fixed route.
  return (method == "POST" && target == "/log") || (method == "GET" && target == "/door/health");
}

// Whole paths only: a listed path does not open the paths below it.
bool list_holds_path(std::string_view path, std::span<const std::string_view> list) {
  for (std::string_view p : list)
    if (p == path) return true;
  return false;
}

bool is_passed_route(std::string_view method, std::string_view target) {
  auto q = target.find('?');
  // Without a "?" `q` is npos and substr keeps the whole target. Only the path is looked up in the
  // lists; the query is judged by its characters alone: "a=1&b=%20" passes, while a "#", a "/" or
  // a second "?" refuses the route.
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) {
    for (char c : target.substr(q + 1)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("%&+-.=_~").find(c) != std::string_view::npos;
      if (!ok) return false;
    }
  }
  if (method == "GET")
    return list_holds_path(path, constants::kPanelGetRoutes) ||
           list_holds_path(path, constants::kPanelExtraGetRoutes);
  if (method == "POST") return list_holds_path(path, constants::kPanelPostRoutes);
  if (method == "DELETE") return list_holds_path(path, constants::kPanelDeleteRoutes);
  return false;
}

std::optional<std::string> find_content_type(const Headers& headers) {
  if (const auto* v = first_header(headers, "content-type")) return *v;
  return std::nullopt;
}

std::optional<std::string> switched_off_answer(long status, std::string_view body) {
  // A body that is not JSON cannot carry a refusal, so the server's answer then stays as it is.
  auto parsed = core::parse_json(body);
  if (parsed && signin::classify_refusal(status, *parsed)) return switched_off_body();
  return std::nullopt;
}

std::optional<std::string> refused_program_answer(long status, std::string_view body,
                                                  std::optional<std::string> earlier) {
  if (earlier) return earlier;
  auto parsed = core::parse_json(body);
  if (parsed && signin::classify_unreachable(status, *parsed)) return refused_program_body();
  return std::nullopt;
}

core::Result<std::size_t> handle_panel_log(std::string_view body, platform::Clock& clock) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return core::fail("bad_lines", std::string(kLinesNotJson));
  auto lines = parsed->find("lines");
  if (lines == parsed->end() || !lines->is_array()) return core::fail("bad_lines", std::string(kLinesNotJson));
  // Too many lines refuse the whole batch before any is logged. After this point a bad entry is
  // only skipped: three entries with one unusable one give a count of 2.
  if (lines->size() > kPanelLogLines) return core::fail("too_many_lines", std::string(kTooManyLines));
  // Read once, so all entries of a batch are judged against the same moment.
  const std::int64_t now = clock.wall_ms();
  std::size_t kept = 0;
  for (const auto& entry : *lines) {
    auto line = pclog::take_panel_line(now, entry);
    if (!line) continue;
    pclog::log(line->time_ms, "panel", line->level, line->text);
    ++kept;
  }
  return kept;
}

// ---------------------------------------------------------------- the door

namespace {
// Connect 30 s, 260 s a request, no redirects followed, answers cut at 8 MiB.
http::AgentOptions agent_options() {
  http::AgentOptions o;
  o.overall_limit = std::chrono::seconds(260);
  o.connect_limit = std::chrono::seconds(30);
  o.max_redirects = 0;
  o.max_body_bytes = kAnswerBytes;
  o.cut_long_body = true;
  return o;
}
}  // namespace

DoorState::DoorState(std::string server_, std::string device_token_, std::string secret_,
                     std::uint16_t port_, platform::Clock& clock_)
    : server(std::move(server_)),
      device_token(std::move(device_token_)),
      secret(std::move(secret_)),
      port(port_),
      clock(clock_),
      agent(agent_options()) {}

// The order of the checks matters: host, web page headers and secret come before the route, so a
// caller without the secret gets 401 and does not learn which routes exist. The service state is
// looked at last, and only for calls that would go to the server.
Answer handle_request(DoorState& state, const DoorRequest& req) {
  const std::string* host = first_header(req.headers, "host");
  const std::string port = std::to_string(state.port);
  // The Host header must name this door with its port, for example "localhost:5000" for port 5000.
  // A web page whose own host name resolves to this computer sends that other name and is refused.
  if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port))
    return error_answer(403, kNotThisDoor);
  // Browsers add these headers themselves and page scripts cannot remove them, so their mere
  // presence refuses the call, whatever the value.
  for (const auto& h : req.headers)
    if (h.first == "origin" || h.first.starts_with("sec-fetch-")) return error_answer(403, kWebPages);
  const std::string* secret = first_header(req.headers, kSecretHeader);
  // crypto::equal compares the lengths, then every byte without stopping at
  // the first difference, so the time taken tells nothing of the secret.
  if (!secret || !crypto::equal(crypto::view(*secret), crypto::view(state.secret)))
    return error_answer(401, kWrongSecret);
  if (!is_fixed_route(req.method, req.target) && !is_passed_route(req.method, req.target))
    return error_answer(404, kNotPassed);
  if (req.target == "/door/health") return json_answer(200, health_body());
  // Log lines are taken in every service state, because they stay on this computer.
  if (req.target != "/log") {
    // The offline state falls to the default, so the call is still tried and can succeed as soon
    // as the server answers again.
    switch (quiet::state()) {
      case quiet::ServiceState::kSwitchedOff: return json_answer(403, switched_off_body());
      case quiet::ServiceState::kStopping: return json_answer(503, starting_body());
      case quiet::ServiceState::kProgramRefused: return json_answer(403, refused_program_body());
      default: break;
    }
    return pass_on(state, req);
  }
  auto kept = handle_panel_log(req.body, state.clock);
  if (!kept) return error_answer(400, kept.error().text);
  return json_answer(200, json_text(core::Json{{"kept", *kept}, {"ok", true}}));
}

void serve_connection(std::shared_ptr<DoorState> state, core::Fd socket) {
  using std::chrono::milliseconds;
  const auto receive = milliseconds(g_receive_limit_ms.load());
  const auto deadline = state->clock.monotonic() + milliseconds(g_request_limit_ms.load());
  // Without working time limits the connection is closed unanswered, since a silent client could
  // hold this thread without end.
  if (platform::set_socket_limits(socket.get(), receive, kSendLimit)) {
    std::string bytes;
    bool at_end = false;
    ReaderState reader;
    char chunk[kReadChunk];
    for (;;) {
      // Once `at_end` is set, this call gives either a request or a refusal and never asks for
      // more, so each `continue` below leads to one last parse and then out of the loop.
      ReadOutcome got = read_request(bytes, at_end, reader);
      if (got.kind == ReadOutcome::kRefused) {
        (void)write_answer(socket.get(), error_answer(got.status, got.text));
        break;
      }
      if (got.kind == ReadOutcome::kRequest) {
        (void)write_answer(socket.get(), handle_request(*state, got.request));
        break;
      }
      // Past the request's deadline nothing more is read, as after a time-out;
      // before it, no read waits beyond it.
      const auto left = std::chrono::ceil<milliseconds>(deadline - state->clock.monotonic());
      // The time left was rounded up, so a remainder of 0.4 ms counts as 1 ms and not as expired.
      // Zero and less stop here, before they could become a socket limit, where zero would mean no
      // limit.
      if (left.count() <= 0) {
        at_end = true;
        continue;
      }
      // Near the deadline the receive limit shrinks to what is left: with a limit of 5 s and 2 s
      // left, the next read waits 2 s at most.
      if (left < receive && !platform::set_socket_limits(socket.get(), left, kSendLimit)) {
        at_end = true;
        continue;
      }
      // Never more than the connection's byte limit is read.
      const std::size_t want = std::min(sizeof chunk, kConnectionBytes - bytes.size());
      // With no room left the read is skipped and counts as zero bytes, which the next check
      // treats like a closed connection. A failed or timed-out read ends there too, so an
      // unfinished request gets a 400 and a complete one is still served.
      auto n = want == 0 ? core::Result<std::size_t>(std::size_t(0))
                         : platform::receive_some(socket.get(), std::span<char>(chunk, want));
      if (!n || *n == 0) {
        at_end = true;
      } else {
        bytes.append(chunk, *n);
      }
    }
  }
  // The count goes down before the socket closes: a client that has seen
  // the end of its answer finds the place free.
  state->live.fetch_sub(1);
  // This thread's reference is given up before the close as well, so the client sees the end only
  // after the bookkeeping here is done.
  state.reset();
  socket.reset();
}

namespace {
// Runs on the accept thread, so the send limit also bounds how long a client that does not read
// can hold up the next accept.
void answer_busy(int socket) {
  (void)platform::set_socket_limits(socket, std::chrono::milliseconds(g_receive_limit_ms.load()), kSendLimit);
  (void)write_answer(socket, error_answer(503, kBusy));
}
}  // namespace

// Does not return: the thread is detached and the door stays open as long as the process runs.
void accept_loop(std::shared_ptr<DoorState> state, core::Fd listener) {
  for (;;) {
    auto conn = platform::accept_connection(listener.get());
    if (!conn) {
      // Out of descriptors, say: a short pause, so the loop does not spin.
      state->clock.sleep_for(std::chrono::milliseconds(10), std::stop_token());
      continue;
    }
    // fetch_add returns the count before this connection. With a limit of 8, an old value of 7
    // takes the last place, while 8 is one too many and is given back at once.
    if (state->live.fetch_add(1) >= kLiveConnections) {
      state->live.fetch_sub(1);
      answer_busy(conn->get());
      continue;
    }
    // Shared, so that the accept loop still holds the socket when the thread cannot be started and
    // can answer busy on it. Once the thread runs, it moves the descriptor out and closes it
    // itself.
    auto socket = std::make_shared<core::Fd>(std::move(*conn));
    try {
      std::thread([state, socket] {
        core::set_thread_name("door connection");
        serve_connection(state, std::move(*socket));
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: answered busy, and the door goes on.
      state->live.fetch_sub(1);
      answer_busy(socket->get());
    }
  }
}

core::Result<Opened> open_door(const std::string& data_folder, std::string_view server,
                               std::string_view device_token, platform::Clock& clock,
                               platform::Random& random) {
  // The port comes first because the door file has to name it.
  auto listener = platform::listen_loopback();
  if (!listener) {
    return core::fail(kDoorFailed, listener.error().reason == platform::kNoPort
                                       ? "the panel's door has no port"
                                       : "the panel's door could not be opened");
  }
  std::uint8_t raw[32];
  random.fill(raw);
  std::string secret = crypto::base64url_encode(crypto::ByteView(raw, sizeof raw));
  // Clears only the raw bytes; the encoded secret lives on in the DoorState, the door file and the
  // returned Opened.
  crypto::wipe(std::span<std::uint8_t>(raw, sizeof raw));
  // Registered with the log before the door file is written and before the accept thread exists.
  pclog::add_private_word(secret);

  std::error_code ec;
  // The error is not looked at here, because the directory check that follows decides: a folder
  // that already exists is as good as a new one.
  std::filesystem::create_directories(data_folder, ec);
  if (!std::filesystem::is_directory(data_folder, ec))
    return core::fail(kDoorFailed, "the Helper's data folder could not be made");
  const std::string text = json_text(
      core::Json{{"pid", std::int64_t(::getpid())}, {"port", listener->port}, {"secret", secret}});
  // 0600: the secret is the panel's key to the door, for this user alone.
  if (!fsutil::write_atomic_mode(fsutil::join(data_folder, kDoorFileName), text, 0600))
    return core::fail(kDoorFailed, "the panel's door file could not be written");

  // Request targets start with "/", so a trailing one here would double it in the address that
  // pass_on builds.
  std::string trimmed(server);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto state = std::make_shared<DoorState>(std::move(trimmed), std::string(device_token), secret,
                                           listener->port, clock);
  try {
    // The shared pointer makes the lambda copyable, which a captured move-only Fd would prevent.
    // The body moves the descriptor out, so it can run only once.
    core::start_thread("door", [state, fd = std::make_shared<core::Fd>(std::move(listener->fd))](
                                   std::stop_token) { accept_loop(state, std::move(*fd)); })
        .detach();
  } catch (const std::system_error&) {
    ::unlink(fsutil::join(data_folder, kDoorFileName).c_str());
    // The door file was removed just before, as it would otherwise name a port that nobody serves.
    return core::fail(kDoorFailed, "the panel's door could not be opened");
  }
  return Opened{std::move(secret), state->port};
}

#if defined(CORVANE_TEST_HOOKS)
void set_receive_limit_for_test(std::chrono::milliseconds limit) { g_receive_limit_ms.store(limit.count()); }
void set_request_limit_for_test(std::chrono::milliseconds limit) { g_request_limit_ms.store(limit.count()); }
#endif

}  // namespace door
