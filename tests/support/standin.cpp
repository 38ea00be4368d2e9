#include "support/standin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace support {
namespace {

// Debian's interpreter: it has python3-nacl and python3-cryptography, which
// an interpreter found on PATH may lack.
constexpr const char* kPython = "/usr/bin/python3";

std::string script_path() { return std::string(CORVANE_SOURCE_DIR) + "/tests/support/standin/standin_server.py"; }

}  // namespace

StandIn::StandIn(std::string token) : token_(std::move(token)) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("stand-in: pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string script = script_path();
  std::vector<std::string> args = {kPython, script, "--token", token_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, kPython, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("stand-in: could not start " + std::string(kPython) + ": " + strerror(rc));
  }
  out_fd_ = out[0];
  // The first line is "READY <port>" once it listens; a blocking read waits
  // for exactly that (EOF means it died, its error went to stderr).
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    ssize_t n = read(out_fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      throw std::runtime_error("stand-in: it ended before it was ready");
    }
    line.push_back(c);
  }
  if (line.rfind("READY ", 0) != 0) throw std::runtime_error("stand-in: unexpected first line " + line);
  url_ = "http://127.0.0.1:" + line.substr(6, line.size() - 7);
}

StandIn::~StandIn() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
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
