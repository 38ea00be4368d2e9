/*
 * Moves single files between this computer and two peers: out to Google's file service and in from
 * the server. upload_to_google asks the server for an address, checks it, streams the file there,
 * and then registers the name Google returned; the order is fixed because each request uses the
 * answer before it. server_download passes a body on to the caller's sink. In both, the transfer
 * callbacks note the local error that made them stop, and that error is looked at before the
 * client's own result.
 */
#include "jobs/uploads.h"

#include <charconv>
#include <limits>

#include "core/constants.h"
#include "core/fsutil.h"
#include "core/textfmt.h"
#include "pipeline/brain.h"
#include "pipeline/http.h"
#include "pipeline/quiet.h"
#include "pipeline/runner.h"

namespace uploads {
namespace {

// Gives the upload's failures their one reason word and cuts the text by the runner's rule for
// messages.
core::Error tool_failed(std::string_view text) { return core::fail(kToolFailed, runner::cut_message(text)); }

// "{prefix}: {text}", cut to the message length.
core::Error prefixed(std::string_view prefix, std::string_view text) {
  return tool_failed(std::string(prefix) + ": " + std::string(text));
}

// Turns the gate's text into an upload error; an empty optional means that the gate is open.
std::optional<core::Error> gate_error() {
  if (auto text = quiet::gate_text()) return tool_failed(*text);
  return std::nullopt;
}

// The extension of a file name: after its last dot, unless that dot starts
// the name (".hidden" has none).
std::string_view extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // The dot itself is left out: "a.tar.MOV" gives "MOV", and a name that ends in a dot gives an
  // empty extension.
  return name.substr(dot + 1);
}

void server_headers(http::Request& req, const ServerLink& link) {
  brain::client_header(req, "Bearer " + link.device_token);
}

std::optional<std::int64_t> read_size(const core::Json& v) {
  if (v.is_number_integer()) {
    // An unsigned JSON number above 9223372036854775807 does not fit the signed result and would
    // come out negative, so it counts as no size.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  std::string_view digits = s;
  bool negative = false;
  // from_chars reads a minus but no plus sign, so the sign is taken off and only a minus is put
  // back: "+12" is read as "12" and "-5" as "-5", while "+-5" fails the digit test.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Read with the sign so that the lowest value fits too.
  std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A number out of range, such as the text "9223372036854775808", sets ec here and gives no size.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Stops the transfer while the gate is closed: the same check for each
// piece, each read of the body and each progress call.
core::Status gate_status() {
  // The refusal is passed on whole, because server_download tells a closed gate from an error of
  // the sink by the reason word.
  if (auto refusal = quiet::gate_refusal()) return *refusal;
  return core::Done{};
}

}  // namespace

core::Json record_json(const UploadedFileRecord& r) {
  auto text = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(); };
  return core::Json{{"display_name", text(r.display_name)},
                    {"expiration_time", text(r.expiration_time)},
                    {"mime_type", text(r.mime_type)},
                    {"name", text(r.name)},
                    {"size_bytes", r.size_bytes ? core::Json(*r.size_bytes) : core::Json()},
                    {"state", text(r.state)},
                    {"uri", text(r.uri)}};
}

UploadedFileRecord google_file_record(const core::Json& d) {
  UploadedFileRecord r;
  if (!d.is_object()) return r;
  auto take = [&](const char* key, std::optional<std::string>& into) {
    // A member of another type is treated like a missing one: the field stays empty and
    // record_json later writes null.
    auto it = d.find(key);
    if (it != d.end() && it->is_string()) into = it->get<std::string>();
  };
  take("name", r.name);
  take("uri", r.uri);
  take("mimeType", r.mime_type);
  take("state", r.state);
  take("displayName", r.display_name);
  take("expirationTime", r.expiration_time);
  if (auto it = d.find("sizeBytes"); it != d.end()) r.size_bytes = read_size(*it);
  return r;
}

std::optional<std::string> check_upload_address(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (address.substr(0, kScheme.size()) != kScheme) return std::string("the upload address is not https");
  std::string_view rest = address.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string host = textfmt::ascii_lower(rest.substr(0, rest.find_first_of("/?#:")));
  // User information ("user@host") could make the text name one host and
  // the request reach another.
  if (authority.find('@') != std::string_view::npos || host != constants::kGoogleGenerativeHost)
    return "the upload address is not Google's (" + host + ")";
  return std::nullopt;
}

std::string mime_type_for(std::string_view file_name) {
  std::string ext = textfmt::ascii_lower(extension_of(file_name));
  if (ext == "jpeg" || ext == "jpg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "wav") return "audio/wav";
  if (ext == "mov") return "video/quicktime";
  // The fallback for each other extension, and for a name without one.
  return "video/mp4";
}

core::Result<UploadedFileRecord> upload_to_google(const ServerLink& link, std::string_view job,
                                                  const safety::Checked& checked) {
  // 1-2. The gate and the server address.
  if (auto gated = gate_error()) return *gated;
  // The addresses below are built from the checked form returned here, not from the text in the
  // link.
  auto server = brain::check_server_address(link.server);
  if (!server) return tool_failed(server.error().text);

  // 3. The file's metadata now (links followed), checked against what the
  // file command checked.
  auto now = safety::stat_path(checked.path);
  if (!now) return prefixed("the file", now.error().text);
  // Compared before the server is asked, so that a swapped file costs no request. open_checked
  // repeats the comparison on the descriptor that is really read.
  if (!now->regular || now->dev != checked.dev || now->ino != checked.ino)
    return prefixed("the file", checked.path + " changed after it was checked");
  // The name goes into a JSON body, which must be valid UTF-8, whereas a file name may hold other
  // bytes.
  std::string name = textfmt::lossy_utf8(fsutil::file_name(checked.path).value_or(""));

  // 4-5. An upload address from the server.
  http::Agent agent;
  http::Request ask;
  ask.method = "POST";
  ask.url = *server + std::string(constants::kPathUploadAddress);
  server_headers(ask, link);
  ask.headers.push_back({std::string(constants::kJobHeader), std::string(job)});
  ask.headers.push_back({"Content-Type", "application/json"});
  ask.body = core::compact(core::Json{
      {"display_name", name}, {"mime_type", mime_type_for(name)}, {"size_bytes", now->size}});
  auto asked = agent.fetch(ask);
  if (!asked.ok()) return prefixed("the brain refused the upload", asked.failure().text);
  auto answer = core::parse_json(asked.response().body);
  if (!answer) return prefixed("the brain's answer", answer.error().text);
  // The key is handed back as received when the file is registered; it stays null when the server
  // gave none.
  core::Json key = nullptr;
  std::optional<std::string> url;
  if (answer->is_object()) {
    if (auto it = answer->find("key"); it != answer->end()) key = *it;
    if (auto it = answer->find("upload_url"); it != answer->end() && it->is_string()) url = it->get<std::string>();
  }
  if (!url) return tool_failed("no upload address");

  // 6. Only Google's file host gets the file.
  if (auto refused = check_upload_address(*url)) return tool_failed(*refused);

  // 7. The upload, streamed from the open file.
  auto fd = safety::open_checked(checked);
  if (!fd) return prefixed("the file", fd.error().text);
  http::Request up;
  up.method = "POST";
  up.url = *url;
  up.headers = {{"X-Goog-Upload-Command", "upload, finalize"},
                {"X-Goog-Upload-Offset", "0"},
                // Only the headers above (and Content-Length from the body's
                // length) go to Google: no type or accept header of the client's.
                {"Content-Type", ""},
                {"Accept", ""}};
  http::StreamOptions opts;
  opts.protocols = "https";
  opts.follow_redirects = false;  // the checked address is the only one the file goes to
  opts.overall_limit = std::chrono::milliseconds(0);
  opts.connect_limit = std::chrono::milliseconds(0);
  opts.idle_limit = kIdleLimit;
  // Keeps the gate's refusal from inside the transfer, so that the caller gets the gate's text and
  // not the client's wording for an aborted request.
  std::optional<core::Error> gated;
  // The size read in step 3, the same number that was announced to the server as size_bytes.
  opts.source.length = std::int64_t(now->size);
  opts.source.read = [&](std::span<char> buf) -> core::Result<std::size_t> {
    if (auto refusal = gate_error()) {
      gated = *refusal;
      return *refusal;
    }
    return safety::read_some(fd->get(), buf.data(), buf.size());
  };
  opts.on_progress = [&](const http::Progress&) -> core::Status {
    if (auto refusal = gate_error()) {
      gated = *refusal;
      return *refusal;
    }
    return core::Done{};
  };
  auto sent = agent.fetch(up, opts);
  // Looked at before the result, since after a refusal the failure in sent is merely its
  // consequence.
  if (gated) return *gated;
  if (!sent.ok()) return prefixed("upload to Google failed", sent.failure().text);

  // 8. Google's description of the file.
  auto google = core::parse_json(sent.response().body);
  if (!google) return prefixed("Google's answer", google.error().text);
  const core::Json* description = &*google;
  // The description may stand under "file" or be the answer itself; both forms are accepted.
  if (google->is_object())
    if (auto it = google->find("file"); it != google->end()) description = &*it;
  const core::Json* gname = nullptr;
  if (description->is_object())
    if (auto it = description->find("name"); it != description->end() && it->is_string()) gname = &*it;
  if (!gname) return tool_failed("Google sent no file name");

  // 9-10. The gate again, then the registration with the server.
  if (auto again = gate_error()) return *again;
  http::Request reg;
  reg.method = "POST";
  reg.url = *server + std::string(constants::kPathUploadRegister);
  server_headers(reg, link);
  reg.headers.push_back({"Content-Type", "application/json"});
  reg.body = core::compact(core::Json{{"key", key}, {"name", *gname}});
  auto registered = agent.fetch(reg);
  if (!registered.ok()) return prefixed("the brain did not register the file", registered.failure().text);
  return google_file_record(*description);
}

core::Status server_download(const ServerLink& link, std::string_view sha256,
                             const std::function<core::Status(std::string_view)>& sink) {
  auto fetch_failed = [](std::string_view text) {
    return core::fail(kInterrupted, "the file could not be fetched: " + runner::cut_message(text));
  };
  auto server = brain::check_server_address(link.server);
  if (!server) return fetch_failed(server.error().text);
  http::Request req;
  req.url = *server + std::string(constants::kPathBlobPrefix) + std::string(sha256);
  // Asked after the address check, so a bad server address is reported even while the gate is
  // closed.
  if (auto text = quiet::gate_text()) return core::fail(kInterrupted, std::string(*text));
  server_headers(req, link);

  http::AgentOptions agent_opts;
  agent_opts.overall_limit = std::chrono::seconds(30);
  http::Agent agent(agent_opts);
  http::StreamOptions opts;
  opts.overall_limit = std::chrono::milliseconds(0);
  opts.connect_limit = std::chrono::seconds(30);
  opts.idle_limit = kIdleLimit;
  opts.buffer_size = 1 << 20;  // the body comes in reads of up to 1 MiB
  bool body_started = false;  // a 2xx answer's headers are all in
  std::optional<core::Error> own;  // the gate's or the sink's error
  opts.on_header = [&](const http::HeaderEvent& ev) -> core::Status {
    // Answers outside 200 to 299, such as a redirect, do not set the flag; a break after them
    // counts as "could not be fetched".
    if (ev.kind == http::HeaderEvent::kEnd && ev.status >= 200 && ev.status < 300) body_started = true;
    return core::Done{};
  };
  opts.on_body = [&](std::string_view piece) -> core::Status {
    // The gate comes before the sink, so a piece that arrives after the gate closed is not handed
    // on.
    auto st = gate_status();
    if (st) st = sink(piece);
    if (!st) own = st.error();
    return st;
  };
  opts.on_progress = [&](const http::Progress&) -> core::Status {
    auto st = gate_status();
    if (!st) own = st.error();
    return st;
  };
  auto r = agent.stream(req, opts);
  // With own set, r says no more than that a callback stopped the stream. A closed gate becomes
  // the common stop text; an error of the sink goes back as it is.
  if (own) return own->reason == quiet::kGated ? core::fail(kInterrupted, std::string(kDownloadStopped)) : *own;
  if (!r) {
    // The flag separates a body that broke off from a request that brought no body.
    if (body_started) return core::fail(kInterrupted, std::string(kDownloadStopped));
    return fetch_failed(r.error().text);
  }
  if (r->status < 200 || r->status >= 300)
    return fetch_failed(r->url + ": status code " + std::to_string(r->status));
  return core::Done{};
}

}  // namespace uploads
