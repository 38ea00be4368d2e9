/*
 * Starts a Python peer process for a test and drives it over HTTP with JSON. The constructor
 * passes the token, learns the port and builds the base address, so every control call, all of
 * which go through call(), depends on it having finished. The typed helpers wrap their arguments
 * in JSON, post them and unpack one field of the answer. The destructor stops the process.
 */
#include "support/standin.h"

#include <stdexcept>

#include "support/peer.h"

namespace support {

namespace {
// Control calls answer at once, but "wait" blocks for its own timeout (of
// minutes, in tests that must not hang on the machine's speed).
http::AgentOptions control_options() {
  http::AgentOptions o;
  o.overall_limit = std::chrono::minutes(5);
  return o;
}
}  // namespace

StandIn::StandIn(std::string token) : token_(std::move(token)), agent_(control_options()) {
  int port = start_peer("standin_server.py", {"--token", token_}, child_);
  url_ = "http://127.0.0.1:" + std::to_string(port);
}

StandIn::~StandIn() { stop_peer(child_); }

// A transport error, a status other than 200 and a body that is not JSON all throw with the
// endpoint's name, so callers can index the result without checking it first.
core::Json StandIn::call(const std::string& method, std::string_view name, const std::string& body) {
  http::Request req;
  req.method = method;
  req.url = url_ + "/_test/" + std::string(name);
  req.body = body;
  if (method == "POST") req.headers.push_back({"Content-Type", "application/json"});
  auto r = agent_.send(req);
  if (!r) throw std::runtime_error("stand-in: " + std::string(name) + ": " + r.error().text);
  auto json = core::parse_json(r->body);
  if (r->status != 200 || !json)
    throw std::runtime_error("stand-in: " + std::string(name) + " answered " + std::to_string(r->status) +
                             ": " + r->body);
  return std::move(*json);
}

core::Json StandIn::get(std::string_view name) { return call("GET", name, ""); }
core::Json StandIn::post(std::string_view name, const core::Json& body) {
  return call("POST", name, core::compact(body));
}

crypto::PublicKey StandIn::directory_key() {
  auto bytes = crypto::base64url_decode(info()["directory_key"].get<std::string>());
  // The length is checked before the copy because std::copy writes as many bytes as it is given,
  // here into a fixed-size array.
  if (!bytes || bytes->size() != 32) throw std::runtime_error("stand-in: bad directory key");
  crypto::PublicKey k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::vector<std::string> StandIn::queue_steps(const std::vector<core::Json>& specs) {
  auto answer = post("steps", {{"steps", core::Json(specs)}});
  return answer["texts"].get<std::vector<std::string>>();
}

std::string StandIn::build_step(core::Json spec) {
  // spec is this function's own copy, so the flag does not reach the caller's object.
  spec["queue"] = false;
  return post("steps", {{"steps", core::Json::array({spec})}})["texts"][0].get<std::string>();
}

void StandIn::set_clock(std::int64_t now) { post("clock", {{"now", now}}); }

std::string StandIn::add_blob(std::string_view content, core::Json opts) {
  // Base64 lets content hold arbitrary bytes, which a JSON string could not carry.
  opts["content_b64"] = crypto::base64_encode(crypto::view(content));
  return post("blobs", {{"add", opts}})["sha256"].get<std::string>();
}

core::Json StandIn::wait(core::Json counts, int timeout_s) {
  counts["timeout"] = timeout_s;
  return post("wait", counts);
}

}  // namespace support
