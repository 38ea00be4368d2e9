#pragma once
// http: the program's HTTP client (HTTP/1.1, TLS with certificate checks) on
// libcurl. Every request to the server and to other hosts goes through an
// Agent. An Agent may be used from several threads at once: each request
// takes an easy handle of its own from the agent's pool (a libcurl handle is
// never used by two threads at a time), and the pool keeps finished handles
// so that their connections are used again.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/platform.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD, ...
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;             // sent when not empty, or always for POST/PUT
  // False: a redirect is the answer itself (its 3xx status), never followed.
  bool follow_redirects = true;
};

struct Response {
  long status = 0;
  std::string url;              // the address that gave this answer (after redirects)
  std::vector<Header> headers;  // of the final answer, in the order received
  std::string body;

  // The value of the first header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Why a request gave no usable answer: either no answer at all (connection,
// TLS, time-out, an answer too big), or an answer with a status of 400 or more.
struct Failure {
  bool answered = false;  // true: the server answered with `status` >= 400
  // No answer: the client's own failure text. An answer: "{url}: status code {status}".
  std::string text;
  long status = 0;
  std::string url;
  std::string body;
  std::vector<Header> headers;
};

// Either the response (status below 400) or the failure.
class Answer {
 public:
  Answer(Response r) : v_(std::move(r)) {}  // NOLINT
  Answer(Failure f) : v_(std::move(f)) {}   // NOLINT
  bool ok() const { return v_.index() == 0; }
  const Response& response() const { return std::get<0>(v_); }
  Response& response() { return std::get<0>(v_); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<Response, Failure> v_;
};

struct AgentOptions {
  // Limit of one whole request: connecting, sending and reading together.
  std::chrono::milliseconds overall_limit{std::chrono::seconds(30)};
  long max_redirects = 5;
  // An answer body above this size ends the request with a failure, so that
  // a peer cannot make the program hold unbounded memory.
  std::size_t max_body_bytes = std::size_t(64) << 20;
  // With this set, a longer body is cut to max_body_bytes and the answer
  // kept (the transfer ends there) instead of failing.
  bool cut_long_body = false;
  // The limit of connecting alone; none: the overall limit.
  std::optional<std::chrono::milliseconds> connect_limit;
};

inline constexpr std::string_view kTooBig = "the answer is too big";

// --- Streamed transfers ------------------------------------------------------
// A streamed request hands the answer's body to a sink as it arrives and can
// take its own body from a file or a callback, so that neither is ever held
// whole in memory. Every callback runs on the calling thread, inside
// Agent::stream; an error it returns ends the transfer at once and is what
// stream() returns, unchanged.

// One line of the header block of an answer. libcurl gives the lines of every
// answer of the exchange: interim ones (100 Continue), each redirect and the
// final answer.
struct HeaderEvent {
  enum Kind { kStatus, kField, kEnd };
  Kind kind = kStatus;
  long status = 0;          // of the answer this line belongs to
  std::string_view name;    // kField: trimmed
  std::string_view value;   // kField: trimmed
  std::string_view line;    // the raw line without its line end
  std::string_view url;     // the address this answer came from (after redirects so far)
};

struct Progress {
  std::int64_t down_total = 0;  // 0 while unknown
  std::int64_t down_now = 0;
  std::int64_t up_total = 0;
  std::int64_t up_now = 0;
};

// The request body of a streamed request, sent with its length as
// Content-Length (a length below 0 sends it chunked).
struct BodySource {
  // Either a file open for reading, read from its current offset (it stays
  // the caller's and open)...
  int fd = -1;
  // ...or a callback that fills `buf` and answers how many bytes it gave (0 at
  // the end); an error ends the transfer.
  std::function<core::Result<std::size_t>(std::span<char> buf)> read;
  std::int64_t length = -1;
};

struct StreamOptions {
  // The final answer's body, piece by piece, when its status is 2xx. Other
  // bodies (error pages, a redirect that is not followed) are not given
  // here: they are kept in Response::body (up to max_body_bytes) as for
  // buffered requests. Unset: the body is kept in Response::body as by send().
  std::function<core::Status(std::string_view piece)> on_body;
  // Set (fd or read): sent as the request body instead of Request::body.
  BodySource source;
  // Every header line of every answer, the status line and the end included.
  std::function<core::Status(const HeaderEvent&)> on_header;
  // Called at least once a second while the transfer runs, also when no byte
  // moves: the place for stop flags and time limits of one's own.
  std::function<core::Status(const Progress&)> on_progress;
  // Allowed schemes, in libcurl's list form ("https", "http,https"). Empty:
  // "http,https" for the request, and for redirects "https" when the address
  // is https (a redirect never leaves TLS), else "http,https".
  std::string protocols;
  std::string redirect_protocols;
  std::optional<bool> follow_redirects;  // unset: the agent's max_redirects > 0
  // Unset: the agent's overall_limit. Zero: no limit for the whole request.
  std::optional<std::chrono::milliseconds> overall_limit;
  std::optional<std::chrono::milliseconds> connect_limit;  // unset: as overall_limit
  // Above zero: the transfer fails (kHttpFailed, text kIdle) once no byte has
  // moved either way for this long, counted from the transfer's first
  // progress call and again from each one that saw bytes move.
  std::chrono::milliseconds idle_limit{0};
  // The clock of idle_limit (its monotonic time); null: the system's.
  platform::Clock* clock = nullptr;
  // Above zero: libcurl's receive buffer (at most 10 MiB), so that a large
  // download reaches the sink in fewer, larger pieces.
  std::size_t buffer_size = 0;
};

inline constexpr std::string_view kIdle = "no byte moved for too long";

class Agent {
 public:
  explicit Agent(AgentOptions opts = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Sends the request and waits for the whole answer. Any status counts as
  // an answer here; fails (reason "http_failed", text the client's failure
  // text) only when there is no answer, or "http_answer_cut_off" when a
  // status came but the rest of the answer could not be read.
  core::Result<Response> send(const Request& req);
  // As send, but a status of 400 or above is a Failure too.
  Answer fetch(const Request& req);
  // A streamed request (see StreamOptions). The Response holds the status,
  // address and final headers; its body only what StreamOptions says. Fails
  // with kHttpFailed when there is no answer, or with the error a callback
  // returned.
  core::Result<Response> stream(const Request& req, const StreamOptions& opts);
  // As stream, but a status of 400 or above is a Failure too; a callback's
  // error becomes a Failure without an answer, with that error's text.
  Answer fetch(const Request& req, const StreamOptions& opts);

  const AgentOptions& options() const { return opts_; }

 private:
  core::Result<Response> perform(const Request& req, const StreamOptions* opts);
  static Answer to_answer(const Request& req, core::Result<Response> r);

  struct Pool;
  AgentOptions opts_;
  std::unique_ptr<Pool> pool_;
};

inline constexpr std::string_view kHttpFailed = "http_failed";
// The server began its answer (a status came) but its body could not be read.
inline constexpr std::string_view kAnswerCutOff = "http_answer_cut_off";

// Reads an HTTP-date in any of its three forms: IMF-fixdate ("Sun, 06 Nov
// 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94
// 08:49:37 GMT", years 00-69 meaning 2000-2069) and the asctime form ("Sun
// Nov  6 08:49:37 1994"). The year must lie in 1970..9999 and the weekday
// must be the date's; a leap second (:60) is allowed. Gives seconds since
// 1970-01-01 UTC, or nothing.
// The text must already be trimmed.
std::optional<std::int64_t> read_http_date(std::string_view text);

#ifdef CORVANE_TEST_HOOKS
// Test builds only: trust this CA file instead of the system's roots, and
// connect to other addresses than the URLs name (libcurl's CONNECT_TO
// entries, "host:port:connect-host:connect-port"). Empty values undo them.
// While a value is not set, it is read from the environment at each request:
// CORVANE_TEST_CA_FILE (a path) and CORVANE_TEST_CONNECT_TO (entries
// separated by commas), so that a program started by a test reaches the same
// peers.
void set_test_ca_file(std::string path);
void set_test_connect_to(std::vector<std::string> entries);
#endif

}  // namespace http
