/*
 * Runs HTTP requests on libcurl, either into a buffered Response or through the callbacks of
 * StreamOptions, and reads HTTP date texts. send and stream both end in perform, which takes a
 * handle from the agent's pool, sets it up, runs it and gives it back; the fetch pair then sorts
 * the result into an answer or a failure. The curl callbacks and perform share one Transfer per
 * request. Requests on several threads can use one agent, because each has its own handle and
 * Transfer and the pool's list is locked.
 */
#include "pipeline/http.h"

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/sync.h"
#include "core/textfmt.h"

namespace http {
namespace {

void global_init() {
  // curl_global_init is not thread-safe; run it once before any handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

#ifdef CORVANE_TEST_HOOKS
core::Mutex g_hooks_mu;
std::string g_ca_file GUARDED_BY(g_hooks_mu);
std::vector<std::string> g_connect_to GUARDED_BY(g_hooks_mu);
#endif

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the callbacks of one request share. It lives on perform's stack, so the pointers given to
// curl are good only while perform runs. A callback can only tell curl to stop; the reason is left
// here, and perform reads it afterwards.
struct Transfer {
  std::string body;
  std::vector<Header> headers;
  size_t max_body = 0;
  bool too_big = false;
  const StreamOptions* opts = nullptr;  // null for a buffered request
  CURL* handle = nullptr;               // for the address of the answer being read
  long status = 0;                      // of the answer whose lines came last
  std::optional<core::Error> error;     // a callback's error, which ended it
  // Idle limit: the byte counts of the last progress call and when they
  // moved, on `clock` (the options' clock, else the system's).
  platform::Clock* clock = nullptr;
  // No byte count equals -1, so the first progress call counts as movement and starts the idle
  // time afresh.
  std::int64_t moved = -1;
  std::chrono::nanoseconds moved_at{0};
  bool idle = false;
  bool cut = false;  // keep the first max_body bytes and end there
};

// Only a success's body goes to the sink; any other (an error page, the body
// of a redirect that is not followed) is kept as for a buffered request.
bool streams_body(const Transfer& t) {
  // The status is known by now, because curl delivers an answer's header lines before its body.
  return t.opts && t.opts->on_body && t.status >= 200 && t.status < 300;
}

// Any return value other than the given length tells curl to stop. A body that goes to the sink is
// not measured against max_body; the sink ends it by returning an error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (streams_body(*t)) {
    auto st = t->opts->on_body(std::string_view(data, len));
    if (!st) {
      t->error = std::move(st).error();
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return len;
  }
  if (t->body.size() + len > t->max_body) {
    t->too_big = true;
    // The body never grows past max_body, so the subtraction cannot wrap. With a limit of 10, 8
    // bytes held and 5 arriving, 2 are kept and the transfer ends.
    if (t->cut) t->body.append(data, t->max_body - t->body.size());
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the status code, or 0.
long status_of(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long v = 0;
  size_t i = sp + 1, digits = 0;
  // Stops after three digits and needs all three: "HTTP/1.1 20" gives 0.
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3; ++i, ++digits)
    v = v * 10 + (line[i] - '0');
  return digits == 3 ? v : 0;
}

// curl calls this with one complete header line at a time. The line becomes a status, field or end
// event, and fields are also stored for the final Response.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view raw(data, len);
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  HeaderEvent ev;
  ev.line = line;
  // A new status line starts the headers of the next answer (a redirect or
  // an interim answer came before it): keep only the last answer's headers.
  if (raw.substr(0, 5) == "HTTP/") {
    t->headers.clear();
    t->status = status_of(line);
    ev.kind = HeaderEvent::kStatus;
  } else if (line.empty()) {
    ev.kind = HeaderEvent::kEnd;
  } else {
    auto colon = line.find(':');
    // A line without a colon is neither stored nor reported, and the transfer goes on.
    if (colon == std::string_view::npos) return len;
    ev.kind = HeaderEvent::kField;
    ev.name = trim(line.substr(0, colon));
    ev.value = trim(line.substr(colon + 1));
    t->headers.push_back({std::string(ev.name), std::string(ev.value)});
  }
  ev.status = t->status;
  char* eff = nullptr;
  // Asked again for each line, since following a redirect changes the address in mid-transfer.
  if (t->handle && curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) ev.url = eff;
  if (t->opts && t->opts->on_header) {
    auto st = t->opts->on_header(ev);
    if (!st) {
      t->error = std::move(st).error();
      return 0;  // not the size given: ends the transfer
    }
  }
  return len;
}

// perform installs this only when stream options are given, so t->opts is not null here. The
// caller's own callback runs first, and its error wins over the idle limit.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->opts->on_progress) {
    auto st = t->opts->on_progress(Progress{dltotal, dlnow, ultotal, ulnow});
    if (!st) {
      t->error = std::move(st).error();
      return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
  }
  if (t->opts->idle_limit.count() > 0) {
    auto now = t->clock->monotonic();
    // Upload and download count together, and any change of the sum restarts the idle time. With a
    // limit of 30 s and the last change seen at 100 s, a call at 130 s with the same sum ends the
    // transfer.
    std::int64_t moved = dlnow + ulnow;
    if (moved != t->moved) {
      t->moved = moved;
      t->moved_at = now;
    } else if (now - t->moved_at >= t->opts->idle_limit) {
      t->idle = true;
      return 1;
    }
  }
  return 0;
}

struct Source {
  const BodySource* src;
  Transfer* t;
};

// Fills curl's buffer from the caller's reader if there is one, else from the file descriptor.
// Returning 0 tells curl that the body has ended. The descriptor is read from its current position
// and is not closed here.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* s = static_cast<Source*>(user);
  size_t cap = size * n;
  if (s->src->read) {
    auto got = s->src->read(std::span<char>(buf, cap));
    if (!got) {
      s->t->error = std::move(got).error();
      return CURL_READFUNC_ABORT;
    }
    // curl must never be told of more bytes than its buffer holds, whatever the reader claims.
    return std::min(*got, cap);
  }
  for (;;) {
    ssize_t r = ::read(s->src->fd, buf, cap);
    if (r >= 0) return size_t(r);
    // A signal interrupted the read before it gave any data, so it is simply tried again.
    if (errno == EINTR) continue;
    s->t->error = core::sys_fail(kHttpFailed, "the request body could not be read", errno);
    return CURL_READFUNC_ABORT;
  }
}

#ifdef CORVANE_TEST_HOOKS
// The hooks' values: the ones set by the test, else the environment's.
std::string test_ca_file() {
  {
    core::Lock l(g_hooks_mu);
    if (!g_ca_file.empty()) return g_ca_file;
  }
  const char* env = std::getenv("CORVANE_TEST_CA_FILE");
  return env ? env : "";
}

std::vector<std::string> test_connect_to() {
  {
    core::Lock l(g_hooks_mu);
    if (!g_connect_to.empty()) return g_connect_to;
  }
  std::vector<std::string> out;
  const char* env = std::getenv("CORVANE_TEST_CONNECT_TO");
  std::string_view rest = env ? env : "";
  // Splits at commas and drops blank entries: "a, ,b" gives "a" and "b". At the last entry comma
  // is npos, and substr then takes the whole rest.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = trim(rest.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}
#endif

}  // namespace

// When a name occurs more than once, the first one wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (textfmt::ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// The idle curl handles of one agent. A handle is either in the list or out with one request,
// never both, so it is not used by two threads at once.
struct Agent::Pool {
  core::Mutex mu;
  std::vector<CURL*> idle GUARDED_BY(mu);

  // Takes the handle given back last. The lock covers only the list; a new handle is made outside
  // it.
  CURL* take() {
    {
      core::Lock l(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);  // keeps the handle's open connections
        return h;
      }
    }
    return curl_easy_init();
  }
  // Keeps at most 8 idle handles; a ninth is closed, together with its connections.
  void give_back(CURL* h) {
    core::Lock l(mu);
    if (idle.size() < 8) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  // Frees only the handles in the list. One still out with a request comes back through this pool,
  // so the agent must outlive its requests.
  ~Pool() {
    core::Lock l(mu);
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

Agent::Agent(AgentOptions opts) : opts_(opts), pool_(std::make_unique<Pool>()) { global_init(); }
Agent::~Agent() = default;

core::Result<Response> Agent::send(const Request& req) { return perform(req, nullptr); }

core::Result<Response> Agent::stream(const Request& req, const StreamOptions& opts) {
  return perform(req, &opts);
}

// The one path for buffered and streamed requests; `opts` is null for the buffered kind. Locals
// such as the Transfer, the error buffer and the body source are handed to curl by address, so
// they must stay in place until the transfer is over.
core::Result<Response> Agent::perform(const Request& req, const StreamOptions* opts) {
  CURL* h = pool_->take();
  if (!h) return core::fail(kHttpFailed, "the HTTP client could not be started");

  Transfer t;
  t.max_body = opts_.max_body_bytes;
  t.opts = opts;
  t.handle = h;
  t.clock = opts && opts->clock ? opts->clock : &platform::system_clock();
  t.moved_at = t.clock->monotonic();
  t.cut = opts_.cut_long_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go. The list itself is not
  // copied by curl and is freed only after the transfer.
  for (const auto& hd : req.headers) headers = curl_slist_append(headers, (hd.name + ": " + hd.value).c_str());
  // No "Expect: 100-continue" round trip before a body.
  headers = curl_slist_append(headers, "Expect:");

  bool tls = req.url.rfind("https://", 0) == 0;
  std::string protocols = "http,https";
  // A redirect never leaves TLS once the address used it; plain HTTP is only
  // ever allowed to the local addresses that the address rule lets through.
  std::string redirect_protocols = tls ? "https" : "http,https";
  // A request that asks for its redirect as the answer never follows one.
  bool follow = opts_.max_redirects > 0 && req.follow_redirects;
  // Later settings win. A stream's overall limit replaces the agent's connect limit too: agent
  // 30000 overall and 10000 connect with a stream's 5000 overall gives 5000 for both, unless the
  // stream also names a connect limit.
  long overall = long(opts_.overall_limit.count());
  long connect = opts_.connect_limit ? long(opts_.connect_limit->count()) : overall;
  if (opts) {
    if (!opts->protocols.empty()) protocols = opts->protocols;
    if (!opts->redirect_protocols.empty()) redirect_protocols = opts->redirect_protocols;
    // The stream's choice replaces the agent's, but it cannot switch following back on for a
    // request that declined it.
    if (opts->follow_redirects) follow = *opts->follow_redirects && req.follow_redirects;
    if (opts->overall_limit) overall = connect = long(opts->overall_limit->count());
    if (opts->connect_limit) connect = long(opts->connect_limit->count());
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for time-outs
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, opts_.max_redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, overall);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect);
  // The first option checks the certificate chain, the second that the certificate names the host;
  // 2 is curl's value for the full name check.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  // Streamed bodies can be large: bigger reads mean fewer calls and system calls.
  if (opts && opts->on_body) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Set after the streaming default above, so the caller's size replaces it, up to 10 MiB.
  if (opts && opts->buffer_size > 0)
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, long(std::min<std::size_t>(opts->buffer_size, 10u << 20)));
  // curl calls the progress function only while NOPROGRESS is 0, so the idle limit needs this even
  // when the caller has no progress callback.
  if (opts && (opts->on_progress || opts->idle_limit.count() > 0)) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
#ifdef CORVANE_TEST_HOOKS
  std::string ca = test_ca_file();
  curl_slist* connect_to = nullptr;
  for (const auto& e : test_connect_to()) connect_to = curl_slist_append(connect_to, e.c_str());
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
#endif

  bool has_source = opts && (opts->source.read || opts->source.fd >= 0);
  // The pointer is null without stream options, but on_read is installed only when has_source is
  // true.
  Source source{opts ? &opts->source : nullptr, &t};
  // The order of the branches matters: a GET with a source falls through to the upload branch and
  // keeps its name there through CUSTOMREQUEST.
  if (req.method == "GET" && !has_source) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_source) {
    // POST takes its body from the read callback with POSTFIELDSIZE as its
    // length; other methods go through UPLOAD (a PUT, renamed when needed).
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(opts->source.length));
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(opts->source.length));
      if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // An empty POST needs this as well, since without POSTFIELDS curl would ask the read callback
    // for a body. The explicit size lets the body hold zero bytes. curl does not copy the data, so
    // req.body must stay unchanged until the transfer ends.
    if (req.method == "POST" || req.method == "PUT" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(h);
  // on_body stopped curl on purpose here, so the shortened body counts as a success.
  if (rc == CURLE_WRITE_ERROR && t.too_big && t.cut) rc = CURLE_OK;  // cut where it was full
  Response r;
  long begun_status = 0;
  // Tells a broken answer from none at all: a connection lost after "200 OK" leaves 200 here and
  // gives kAnswerCutOff, a refused connection leaves 0 and gives kHttpFailed.
  if (rc != CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &begun_status);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    r.url = eff ? eff : req.url;
  }
  curl_slist_free_all(headers);
#ifdef CORVANE_TEST_HOOKS
  curl_slist_free_all(connect_to);
#endif
  // errbuf is on this stack, while the handle lives on in the pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // From here another thread may take the handle and reset it, so whatever is needed from it has
  // to be copied before.
  pool_->give_back(h);

  if (rc != CURLE_OK) {
    // The recorded reasons come first, because curl's own code for them says only that a callback
    // stopped the transfer.
    if (t.error) return std::move(*t.error);
    if (t.too_big) return core::fail(kHttpFailed, std::string(kTooBig));
    if (t.idle) return core::fail(kHttpFailed, std::string(kIdle));
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    return core::fail(begun_status > 0 ? kAnswerCutOff : kHttpFailed, std::move(text));
  }
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  return r;
}

Answer Agent::fetch(const Request& req, const StreamOptions& opts) {
  return to_answer(req, stream(req, opts));
}

Answer Agent::fetch(const Request& req) { return to_answer(req, send(req)); }

// Sorts by who failed. Without a complete answer the failure has `answered` false, status 0 and
// the address that was asked; a status of 400 or more keeps the server's status, body and headers.
// A redirect that was not followed is below 400 and so comes back as a Response.
Answer Agent::to_answer(const Request& req, core::Result<Response> r) {
  if (!r) return Failure{false, r.error().text, 0, req.url, "", {}};
  if (r->status >= 400) {
    Failure f;
    f.answered = true;
    f.status = r->status;
    f.url = r->url;
    f.text = r->url + ": status code " + std::to_string(r->status);
    f.body = std::move(r->body);
    f.headers = std::move(r->headers);
    return f;
  }
  return std::move(*r);
}

namespace {

constexpr const char* kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Counts years from March, so that a leap day falls at the end of a year: January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The shift by 399 rounds negative years down instead of
  // towards zero.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Day of the March-based year. March becomes month 0 and February month 11, and the division
  // spreads the months of 30 and 31 days: 1 January gives (153 * 10 + 2) / 5 = 306.
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 from 1 March of year 0 to 1970-01-01. For 2000-03-01 the era is 5 and doe
  // is 0, so the result is 730485 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}

// Centuries are leap years only when 400 divides them: 2000 is one, 2100 is not.
bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table unchecked.
int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A small cursor over the text; every reader consumes exactly what it names.
struct Scan {
  std::string_view s;
  bool lit(std::string_view w) {
    if (s.substr(0, w.size()) != w) return false;
    s.remove_prefix(w.size());
    return true;
  }
  // Needs exactly n digits; on failure neither the cursor nor `out` changes.
  bool digits(int n, int& out) {
    if (s.size() < size_t(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s[size_t(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(size_t(n));
    out = v;
    return true;
  }
  // Gives the index of the first name that fits, or -1 with the cursor unmoved. The tables start
  // at Monday and January, so the index serves as weekday and as month less one.
  int name(const char* const* names, int count) {
    for (int i = 0; i < count; ++i)
      if (lit(names[i])) return i;
    return -1;
  }
  // Can stop halfway with part of the text consumed, so a caller has to give up when it fails.
  bool time(int& h, int& mi, int& se) {
    return digits(2, h) && lit(":") && digits(2, mi) && lit(":") && digits(2, se);
  }
};

}  // namespace

// Tells the three date forms apart by the fourth byte: "Wed," has a comma there, "Wed " a space,
// and a full day name a letter. The fields are only read in the branches; the range and weekday
// checks at the end serve all three. Gives seconds since 1970 in UTC.
std::optional<std::int64_t> read_http_date(std::string_view text) {
  Scan sc{text};
  int wday = -1, day = 0, mon = -1, year = 0, h = 0, mi = 0, se = 0;
  if (text.size() > 3 && text[3] == ',') {  // IMF-fixdate
    wday = sc.name(kShortDays, 7);
    if (wday < 0 || !sc.lit(", ") || !sc.digits(2, day) || !sc.lit(" ")) return std::nullopt;
    mon = sc.name(kMonths, 12);
    if (mon < 0 || !sc.lit(" ") || !sc.digits(4, year) || !sc.lit(" ") || !sc.time(h, mi, se) ||
        !sc.lit(" GMT"))
      return std::nullopt;
  } else if (text.size() > 3 && text[3] == ' ') {  // asctime
    wday = sc.name(kShortDays, 7);
    if (wday < 0 || !sc.lit(" ")) return std::nullopt;
    mon = sc.name(kMonths, 12);
    if (mon < 0 || !sc.lit(" ")) return std::nullopt;
    // A second space pads a one-digit day: "Mar  1" reads one digit, "Mar 12" reads two.
    if (sc.lit(" ")) {
      if (!sc.digits(1, day)) return std::nullopt;
    } else if (!sc.digits(2, day)) {
      return std::nullopt;
    }
    if (!sc.lit(" ") || !sc.time(h, mi, se) || !sc.lit(" ") || !sc.digits(4, year))
      return std::nullopt;
  } else {  // RFC 850
    wday = sc.name(kLongDays, 7);
    int yy = 0;
    if (wday < 0 || !sc.lit(", ") || !sc.digits(2, day) || !sc.lit("-")) return std::nullopt;
    mon = sc.name(kMonths, 12);
    if (mon < 0 || !sc.lit("-") || !sc.digits(2, yy) || !sc.lit(" ") || !sc.time(h, mi, se) ||
        !sc.lit(" GMT"))
      return std::nullopt;
    // Two-digit years from 70 up are 19xx and the rest 20xx: 94 is 1994, 69 is 2069.
    year = yy < 70 ? 2000 + yy : 1900 + yy;
  }
  // Text left after a complete date makes the whole date invalid.
  if (!sc.s.empty()) return std::nullopt;
  if (year < 1970 || year > 9999) return std::nullopt;
  if (day < 1 || day > days_in_month(year, mon + 1)) return std::nullopt;
  // A second of 60 is a leap second (RFC 9110 allows 23:59:60); it counts
  // as the first second of the next minute.
  if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::int64_t days = days_from_civil(year, mon + 1, day);
  // 1970-01-01 was a Thursday (index 3 with Monday as 0).
  if (int((days % 7 + 7 + 3) % 7) != wday) return std::nullopt;
  // "Wed, 01 Mar 2000 00:00:10 GMT" has day 11017; (11017 + 3) % 7 is 2, which is Wednesday, and
  // the result is 951868810.
  return days * 86400 + h * 3600 + mi * 60 + se;
}

#ifdef CORVANE_TEST_HOOKS
// An empty path hands the choice back to the environment variable.
void set_test_ca_file(std::string path) {
  core::Lock l(g_hooks_mu);
  g_ca_file = std::move(path);
}
void set_test_connect_to(std::vector<std::string> entries) {
  core::Lock l(g_hooks_mu);
  g_connect_to = std::move(entries);
}
#endif

}  // namespace http
