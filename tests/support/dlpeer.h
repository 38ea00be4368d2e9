#pragma once
// DownloadPeer: tests/support/standin/download_peer.py on 127.0.0.1, the far
// end of link and tool downloads (see the top of the script for its
// routes). One port speaks plain HTTP and TLS; its certificate, made at test
// time, names 127.0.0.1 and the real host names of the file hosts and tool
// makers, and hooks() sends every host's ports 80 and 443 to the peer, so
// the program's real addresses can be used unchanged. Failed control calls
// throw std::runtime_error, which fails the test.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipeline/http.h"
#include "platform/spawn.h"
#include "support/peer.h"

namespace support {

class DownloadPeer {
 public:
  DownloadPeer();
  ~DownloadPeer();
  DownloadPeer(const DownloadPeer&) = delete;
  DownloadPeer& operator=(const DownloadPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const TestCerts& certs() const { return *certs_; }
  // The connect-to entries that send ports 80 and 443 of every host here.
  std::vector<std::string> connect_to() const;
  // The same as one CORVANE_TEST_CONNECT_TO value.
  std::string connect_to_env() const;

  // Adds a route: `spec` holds the target and the answer (see the script).
  void route(const std::string& target, core::Json spec);
  void reset();
  // Every request served so far, in order.
  std::vector<core::Json> requests();
  // The requests for one target.
  std::vector<core::Json> requests_for(const std::string& target);
  // Waits until `n` stalled answers (a route's stall_after) have sent their
  // bytes and held the connection since the last reset, or `limit` passed;
  // gives that count.
  int wait_for_stalls(int n, std::chrono::seconds limit = std::chrono::minutes(3));

  // The pattern byte at offset i of a `size` route.
  static char pattern_byte(std::uint64_t i) { return char(i % 251); }
  static std::string pattern(std::uint64_t start, std::uint64_t length);

 private:
  core::Json call(const std::string& method, const std::string& name, const std::string& body,
                  http::Agent* agent = nullptr);
  std::unique_ptr<TestCerts> certs_;
  platform::Child child_;
  int port_ = 0;
  http::Agent agent_;
};

}  // namespace support
