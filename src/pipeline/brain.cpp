/*
 * Builds the link to the server and sends the two key announcements, with one address rule and one
 * pair of headers behind both. The address is checked first, and its error goes back before a
 * request or a link exists. An announcement then passes through client_header, an agent and the
 * JSON reader, and comes back as the parsed answer or as an error. The program digest is the one
 * value kept between calls: it is worked out on first use and only read after that.
 */
#include "pipeline/brain.h"

#include <utf8proc.h>

#include <filesystem>
#include <mutex>

#include "core/constants.h"
#include "core/textfmt.h"
#include "lifecycle/signin.h"
#include "platform/host.h"

namespace brain {
namespace {

// False for invalid UTF-8 too: such a text is no address.
bool free_of_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    // Gives the byte length of the code point it read, or a negative error, so the loop steps over
    // whole characters: "é" moves p by 2. The test for n <= 0 also keeps the loop from standing
    // still.
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0 || textfmt::is_white_space(static_cast<char32_t>(c))) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Sends one key announcement and waits for the answer. Agent::fetch turns a status of 400 or more
// into a failure, so only a lower status gets as far as the JSON reader.
core::Result<core::Json> announce(std::string_view server, std::string_view token, std::string_view path,
                                  const core::Json& body, std::string_view context) {
  auto address = check_server_address(server);
  if (!address) return address.error();
  // An agent of its own: the announcements never wait behind a long poll.
  http::Agent agent(http::AgentOptions{});
  http::Request req;
  req.method = "POST";
  req.url = *address + std::string(path);
  std::string auth = "Bearer " + std::string(token);
  client_header(req, auth);
  // The request holds its own copy by now, so this one can go at once.
  crypto::wipe(auth);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = core::compact(body);
  auto answer = agent.fetch(req);
  // Must come after fetch, which builds its header lines from these values.
  for (auto& h : req.headers) crypto::wipe(h.value);
  if (!answer.ok()) return core::fail(kAnnounceFailed, signin::reach_error(context, answer.failure()));
  auto json = core::parse_json(answer.response().body);
  if (!json) return core::fail(kAnnounceFailed, std::string(context) + ": " + json.error().text);
  return std::move(*json);
}

}  // namespace

core::Result<std::string> check_server_address(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  auto starts = [&](std::string_view p) { return address.substr(0, p.size()) == p; };
  bool scheme_ok = (starts("https://") && address.size() >= 8) ||
                   (address.size() > 16 && (starts("http://127.0.0.1") || starts("http://localhost")) &&
                    address[16] == ':');
  if (address.empty() || !scheme_ok || !free_of_white_space(address))
    return core::fail(kBadServerAddress, std::string(kBadServerAddressText));
  return std::string(address);
}

const std::string& program_digest() {
  static std::once_flag once;
  static std::string* digest = new std::string;  // never freed: read until exit
  // Threads that arrive during the hashing wait for it. An early return counts as the one run too:
  // the digest then stays empty until the process ends.
  std::call_once(once, [] {
    auto path = platform::program_path();
    if (!path) return;
    // The file behind every link: the digest names the program file itself.
    std::error_code ec;
    std::string canonical = std::filesystem::canonical(*path, ec).string();
    if (ec) return;
    auto d = crypto::sha256_file(canonical);
    if (d) *digest = textfmt::to_hex(*d);
  });
  return *digest;
}

// Appends without looking for earlier entries, so a second call on the same request would send
// both headers twice. Without a digest the client value ends in ";mac;".
void client_header(http::Request& request, std::string_view authorization) {
  request.headers.push_back({"Authorization", std::string(authorization)});
  request.headers.push_back({std::string(constants::kClientHeader),
                             std::string(constants::kVersion) + ";mac;" + program_digest()});
}

core::Result<liveline::Liveline> new_client(std::string_view server, std::string_view device_token,
                                            const crypto::PublicKey& directory_key,
                                            platform::Clock& clock) {
  auto address = check_server_address(server);
  if (!address) return address.error();
  liveline::Liveline link;
  link.server = std::move(*address);
  link.device_token = core::Secret::copy_of(device_token);
  http::AgentOptions opts;
  opts.overall_limit = std::chrono::seconds(30);
  opts.max_redirects = 5;
  link.agent = std::make_unique<http::Agent>(opts);
  link.directory_key = directory_key;
  // Kept by address: the clock must outlive the link.
  link.clock = &clock;
  return link;
}

void set_bundle_store(liveline::Liveline& link, liveline::BundleStore store) {
  // Lets go of the old store before the new one is moved in.
  link.bundle_store = nullptr;
  link.bundle_store = std::move(store);
}

void set_seal_key(liveline::Liveline& link, core::Secret seal_key) {
  if (link.seal_key) link.seal_key->clear();  // wiped before it is let go
  link.seal_key = std::move(seal_key);
}

core::Result<core::Json> announce_proof_key(std::string_view server, std::string_view device_token,
                                            const crypto::PublicKey& proof_public_key) {
  return announce(server, device_token, constants::kPathProofKey,
                  {{"public_key", crypto::base64url_encode(proof_public_key)}}, "proof key");
}

core::Result<core::Json> announce_seal_key(std::string_view server, std::string_view device_token,
                                           std::string_view announcement) {
  // The announcement travels as one JSON string and is not parsed into nested JSON.
  return announce(server, device_token, constants::kPathSealKey, {{"announce", std::string(announcement)}},
                  "seal key");
}

}  // namespace brain
