#pragma once
// StandIn: the stand-in Corvane server (tests/support/standin/standin_server.py)
// run on 127.0.0.1 with a free port for one test or fixture. Starting it
// waits until it listens; dropping it stops it, and it ends by itself when
// the test process ends without dropping it. The control calls reach its
// /_test/ endpoints (described at the top of the Python file); a failed
// control call throws std::runtime_error, which fails the test.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "pipeline/http.h"
#include "platform/spawn.h"

namespace support {

class StandIn {
 public:
  // Starts the server; `token` is the device token it expects ("" accepts any).
  explicit StandIn(std::string token = "test-token");
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:<port>", without a trailing "/".
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

  // GET or POST one control endpoint ("info", "log", "steps", ...).
  core::Json get(std::string_view name);
  core::Json post(std::string_view name, const core::Json& body);

  core::Json info() { return get("info"); }
  core::Json log() { return get("log"); }
  crypto::PublicKey directory_key();
  // Builds, signs and seals the specs and queues them; gives their texts.
  std::vector<std::string> queue_steps(const std::vector<core::Json>& specs);
  // Builds one envelope without queueing it.
  std::string build_step(core::Json spec);
  void set_clock(std::int64_t now);
  // Serves `content` for downloads by digest; `opts` adds "as" (another
  // digest to serve it under) or "stall_after". Gives the content's digest.
  std::string add_blob(std::string_view content, core::Json opts = core::Json::object());
  // Blocks until the log holds at least the given counts ({"results": 1,
  // "proof_keys": 1, "seal_keys": 1, "requests": n, "polls": n}) or
  // `timeout_s` passes; gives the log with "timed_out". Three minutes unless
  // told: a margin no busy machine comes near, in one control call (whose
  // own limit is five minutes).
  core::Json wait(core::Json counts, int timeout_s = 180);

 private:
  core::Json call(const std::string& method, std::string_view name, const std::string& body);

  platform::Child child_;  // its stdout pipe gives the READY line
  std::string url_;
  std::string token_;
  http::Agent agent_;
};

}  // namespace support
