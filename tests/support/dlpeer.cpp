/*
 * Runs the download peer as a child process and steers it over its own HTTP port. The constructor
 * makes the certificates first, because the peer's command line names their files, and keeps the
 * port from which the URLs and connect-to entries are built. Routes, resets, logs and waits all go
 * through call, which turns a transport error, a status other than 200 or a body that is not JSON
 * into an exception.
 */
#include "support/dlpeer.h"

#include <stdexcept>

namespace support {

DownloadPeer::DownloadPeer()
    : certs_(std::make_unique<TestCerts>(std::vector<std::string>{
          "localhost", "drive.google.com", "docs.google.com", "drive.usercontent.google.com",
          "*.googleusercontent.com", "accounts.google.com", "dropbox.com", "www.dropbox.com", "*.dropbox.com",
          "dl.dropboxusercontent.com", "github.com", "evermeet.cx", "objects.githubusercontent.com"})) {
  port_ = start_peer("download_peer.py", {"--cert", certs_->cert_file(), "--key", certs_->key_file()}, child_);
}

// The body runs before the members are destroyed, so the peer has ended before certs_ goes.
DownloadPeer::~DownloadPeer() { stop_peer(child_); }

std::vector<std::string> DownloadPeer::connect_to() const {
  std::string p = std::to_string(port_);
  // The empty host before the first port matches every host.
  return {":443:127.0.0.1:" + p, ":80:127.0.0.1:" + p};
}

std::string DownloadPeer::connect_to_env() const {
  auto e = connect_to();
  return e[0] + "," + e[1];
}

core::Json DownloadPeer::call(const std::string& method, const std::string& name, const std::string& body,
                              http::Agent* agent) {
  http::Request req;
  req.method = method;
  req.url = http_url() + "/_test/" + name;
  req.body = body;
  // A given agent replaces the member one for this request, which lets wait_for_stalls use a
  // longer limit.
  auto r = (agent ? *agent : agent_).send(req);
  if (!r) throw std::runtime_error("download peer: " + name + ": " + r.error().text);
  auto json = core::parse_json(r->body);
  if (r->status != 200 || !json)
    throw std::runtime_error("download peer: " + name + " answered " + std::to_string(r->status));
  return std::move(*json);
}

void DownloadPeer::route(const std::string& target, core::Json spec) {
  // Overwrites a "target" already in the spec; the caller's object is untouched, as spec is a
  // copy.
  spec["target"] = target;
  (void)call("POST", "route", core::compact(spec));
}

void DownloadPeer::reset() { (void)call("POST", "reset", "{}"); }

std::vector<core::Json> DownloadPeer::requests() {
  std::vector<core::Json> out;
  core::Json log = call("GET", "log", "");
  for (auto& r : log["requests"]) out.push_back(r);
  return out;
}

std::vector<core::Json> DownloadPeer::requests_for(const std::string& target) {
  std::vector<core::Json> out;
  for (auto& r : requests())
    if (r["target"] == target) out.push_back(r);
  return out;
}

int DownloadPeer::wait_for_stalls(int n, std::chrono::seconds limit) {
  // The peer answers once the count is reached or its timeout passed: the
  // request may take as long as the wait, and a little more.
  http::AgentOptions ao;
  // With the default of 3 minutes the peer is told 180 seconds and the client waits up to 240.
  ao.overall_limit = limit + std::chrono::minutes(1);
  http::Agent waiter(ao);
  core::Json log = call("POST", "wait", core::compact({{"stalls", n}, {"timeout", limit.count()}}), &waiter);
  return log["stalls"].get<int>();
}

std::string DownloadPeer::pattern(std::uint64_t start, std::uint64_t length) {
  std::string out;
  out.reserve(length);
  // Bytes depend on the absolute offset, so a range from the middle can be checked alone:
  // pattern(250, 3) gives 250, 0, 1.
  for (std::uint64_t i = 0; i < length; ++i) out.push_back(pattern_byte(start + i));
  return out;
}

}  // namespace support
