#include "support/standin.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/program.h"

namespace support {
namespace {

// Debian's interpreter: it has python3-nacl and python3-cryptography, which
// an interpreter found on PATH may lack.
constexpr const char* kPython = "/usr/bin/python3";

std::string script_path() { return std::string(CORVANE_SOURCE_DIR) + "/tests/support/standin/standin_server.py"; }

}  // namespace

StandIn::StandIn(std::string token) : token_(std::move(token)) {
  platform::ChildPlan plan;
  plan.program = kPython;
  // It also watches for this process's end itself, for the case that the
  // tie of start_tied does not hold (another system, an ended thread).
  plan.args = {script_path(), "--token", token_, "--parent-pid", std::to_string(::getpid())};
  plan.env = platform::current_environment();
  plan.stdin_mode = platform::Stream::kNull;
  plan.stdout_mode = platform::Stream::kPipe;
  plan.stderr_mode = platform::Stream::kInherit;  // its errors show in the test's output
  auto started = start_tied(plan);
  if (!started) throw std::runtime_error("stand-in: could not start " + std::string(kPython) + ": " +
                                         started.error().text);
  child_ = std::move(*started);
  // The first line is "READY <port>" once it listens; a blocking read waits
  // for exactly that (EOF means it died, its error went to stderr).
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    ssize_t n = read(child_.stdout_pipe().get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)child_.wait();
      throw std::runtime_error("stand-in: it ended before it was ready");
    }
    line.push_back(c);
  }
  if (line.rfind("READY ", 0) != 0) throw std::runtime_error("stand-in: unexpected first line " + line);
  url_ = "http://127.0.0.1:" + line.substr(6, line.size() - 7);
}

StandIn::~StandIn() {
  // SIGTERM lets it stop serving; the Child's own drop would kill it.
  child_.signal(SIGTERM);
  (void)child_.wait();
}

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
  spec["queue"] = false;
  return post("steps", {{"steps", core::Json::array({spec})}})["texts"][0].get<std::string>();
}

void StandIn::set_clock(std::int64_t now) { post("clock", {{"now", now}}); }

core::Json StandIn::wait(core::Json counts, int timeout_s) {
  counts["timeout"] = timeout_s;
  return post("wait", counts);
}

}  // namespace support
