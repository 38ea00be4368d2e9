#pragma once
// door: the Premiere panel's only way into the Helper, a small HTTP/1.1
// server on 127.0.0.1 that the service opens at start-up and keeps open for
// the whole run. The panel finds it through `door.json` in the data folder
// (the process id, the port and a secret that changes with every run).
//
// Each connection carries one request and one answer. The request reader is
// a pure function over the bytes received so far (read_request), so tests
// and fuzzing drive it without a socket. A well-formed request must come
// from this computer's panel (the Host names the door, no browser marks, the
// secret header matches, compared in constant time) and ask for a fixed
// route: the door answers `GET /door/health` and `POST /log` itself and
// passes the panel's server routes on with this computer's device token.
// In a final service state it answers for the server instead.
//
// Threads: one accept thread and at most 8 connection threads, all
// detached. They share the DoorState (reference-counted) read-only, apart
// from its atomic live-connection counter; the service state byte is read,
// and moved to offline by compare-and-swap only, through `quiet`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/json.h"
#include "core/result.h"
#include "core/usererr.h"
#include "pipeline/http.h"
#include "platform/platform.h"

namespace door {

inline constexpr std::string_view kDoorFileName = "door.json";
inline constexpr std::string_view kSecretHeader = "x-corvane-door";

// Limits of one connection.
inline constexpr std::chrono::seconds kReceiveLimit{10};  // each read
inline constexpr std::chrono::seconds kSendLimit{30};     // each write
// Reading the whole request: a client that sends a byte now and then, each
// within the per-read limit, cannot hold one of the places for ever.
inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::size_t kHeadBytes = 16'384;  // request line and header lines together
inline constexpr std::size_t kBodyBytes = 524'288;
inline constexpr std::size_t kConnectionBytes = kHeadBytes + kBodyBytes;  // read in all
inline constexpr std::size_t kReadChunk = 8'192;
inline constexpr unsigned kLiveConnections = 8;
// The most of a server answer's body that reaches the panel.
inline constexpr std::size_t kAnswerBytes = 8'388'608;
inline constexpr std::size_t kPanelLogLines = 200;

// The reason word of every failure of open_door.
inline constexpr std::string_view kDoorFailed = "door_failed";

// The texts of the door's own refusals and answers.
inline constexpr std::string_view kUnreadable = "unreadable request";
inline constexpr std::string_view kSendWithLength = "send the body with a length";
inline constexpr std::string_view kTooLarge = "too large";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kNotThisDoor = "refused: not this PC's door";
inline constexpr std::string_view kWebPages = "refused: web pages cannot use the Helper";
inline constexpr std::string_view kWrongSecret = "refused: open the door file again";
inline constexpr std::string_view kNotPassed = "the Helper does not pass this call on";
inline constexpr std::string_view kStarting = "Corvane is starting: try again in a moment";
inline constexpr std::string_view kNoServer = "the server could not be reached";
inline constexpr std::string_view kAnswerUnreadable = "the server's answer could not be read";
inline constexpr std::string_view kLinesNotJson = "send the lines as JSON";
inline constexpr std::string_view kTooManyLines = "too many lines in one call";

using Headers = std::vector<std::pair<std::string, std::string>>;

// One parsed request.
struct DoorRequest {
  std::string method;  // the first word of the request line, as sent
  std::string target;  // the second word: path and query, as sent
  Headers headers;     // in arrival order; names trimmed and ASCII-lower-cased, values trimmed
  std::string body;    // empty without content-length
};

// One answer to write.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// ---------------------------------------------------------------- the reader

struct ReadOutcome {
  enum Kind { kNeedMore, kRequest, kRefused };
  Kind kind = kNeedMore;
  DoorRequest request;     // kRequest
  int status = 0;          // kRefused: 400 or 413
  std::string_view text;   // kRefused: one of the texts above
};

// Reads one request from the first bytes of a connection. `at_end`: no more
// bytes will come (the peer closed, a read failed or timed out, or the
// connection's byte limit was reached). Refuses with 400 "unreadable
// request" (request line or head beyond 16,384 bytes, a line that is not
// UTF-8, a request line without method, target or an "HTTP/1." version, a
// target not beginning with "/" or holding ".." or "//", a header line
// without ":", a bad content-length, bytes missing at the end), 400 "send
// the body with a length" (any transfer-encoding) or 413 "too large" (a body
// above 524,288 bytes). Never reads beyond what it is given.
ReadOutcome read_request(std::string_view bytes, bool at_end);

// How far read_request has come through one connection's bytes, so that the
// next call goes on from there: a client that sends its request a byte at a
// time then costs the door each byte once, not the whole head again on every
// read. After a request or a refusal the state is spent.
struct ReaderState {
  std::size_t pos = 0;       // the start of the next line
  std::size_t scanned = 0;   // no line feed lies in [pos, scanned)
  bool first = true;         // the request line is still to come
  bool head_done = false;    // the empty line has come; `length` holds
  std::uint64_t length = 0;  // the body's length
  DoorRequest request;       // what has been read so far
};
// The same answers as read_request(bytes, at_end), for `bytes` that only
// grew since the last call with this state.
ReadOutcome read_request(std::string_view bytes, bool at_end, ReaderState& state);

bool has_transfer_encoding(const Headers& headers);
// The first content-length header, or none.
const std::pair<std::string, std::string>* find_content_length(const Headers& headers);
// Decimal digits after at most one leading "+", within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text);
std::string zeroed_buffer(std::size_t length);

// ---------------------------------------------------------------- answers

// "HTTP/1.1 {status} {reason}" and the fixed headers, then the body.
std::string answer_head(int status, std::string_view content_type, std::size_t body_length);
std::string_view reason_text(int status);
// Writes the head in one write, then the body. Fails with the socket's word.
core::Status write_answer(int socket, const Answer& answer);
// The compact JSON of usererr::error_body of `kind` applied to an empty
// object; the raw text goes to the PC log (as a rate-limited warning).
std::string error_body(usererr::UserErrorKind kind, std::string_view text);
Answer error_answer(int status, std::string_view text);  // kind Door
std::string json_text(const core::Json& value);

std::string offline_body();
std::string refused_program_body();
std::string switched_off_body();

// ---------------------------------------------------------------- routes

bool is_fixed_route(std::string_view method, std::string_view target);
// A panel route passed on to the server: the path (before the first "?") in
// the method's list, the query only of letters, digits and "%&+-.=_~".
bool is_passed_route(std::string_view method, std::string_view target);
bool list_holds_path(std::string_view path, std::span<const std::string_view> list);
// The first content-type header's value, or none.
std::optional<std::string> find_content_type(const Headers& headers);

// The switched-off body when the server's answer means this computer was
// switched off, else none.
std::optional<std::string> switched_off_answer(long status, std::string_view body);
// With no earlier replacement: the refused-program body when the answer
// means the server refuses this program, else none.
std::optional<std::string> refused_program_answer(long status, std::string_view body,
                                                  std::optional<std::string> earlier);

// Takes the panel's log lines ({"lines": [...]}, at most 200) into the PC
// log with the source "panel". Answers how many were kept, or the error text
// "send the lines as JSON" / "too many lines in one call".
core::Result<std::size_t> handle_panel_log(std::string_view body, platform::Clock& clock);

// ---------------------------------------------------------------- the door

// What every connection thread shares.
struct DoorState {
  DoorState(std::string server, std::string device_token, std::string secret, std::uint16_t port,
            platform::Clock& clock);
  const std::string server;        // no trailing "/"
  const std::string device_token;  // the bearer credential for the server
  const std::string secret;        // 43 characters, unpadded base64url
  const std::uint16_t port;
  platform::Clock& clock;          // must outlive the process: the door never closes
  http::Agent agent;               // connect 30 s, 260 s a request, no redirects
  std::atomic<unsigned> live{0};   // connections being served
};

struct Opened {
  std::string secret;
  std::uint16_t port = 0;
};

// Opens the door: a listener on 127.0.0.1, a new secret (added to the PC
// log's private words), `door.json` written 0600 through the atomic writer,
// and the accept thread. Fails with "door_failed" and one of "the panel's
// door could not be opened", "the panel's door has no port", "the Helper's
// data folder could not be made", "the panel's door file could not be
// written"; nothing is left running then. `clock` and `random` must outlive
// the process.
core::Result<Opened> open_door(const std::string& data_folder, std::string_view server,
                               std::string_view device_token, platform::Clock& clock,
                               platform::Random& random);

// The accept thread's body; never returns.
void accept_loop(std::shared_ptr<DoorState> state, core::Fd listener);
// Reads one request (10 s per read, 30 s for all of it; a client that
// runs out of either is answered 400 "unreadable request"), answers it and
// closes the socket.
void serve_connection(std::shared_ptr<DoorState> state, core::Fd socket);
// The answer to one well-formed request (checks, routes, passing on).
Answer handle_request(DoorState& state, const DoorRequest& request);

#if defined(CORVANE_TEST_HOOKS)
// Test builds only: the receive limit of each read (10 s otherwise).
void set_receive_limit_for_test(std::chrono::milliseconds limit);
// Test builds only: the limit of reading a whole request (30 s otherwise).
void set_request_limit_for_test(std::chrono::milliseconds limit);
#endif

}  // namespace door
