#pragma once
// Peers of the tests beside the stand-in server: starting one of the Python
// peers of tests/support/standin/, test certificates made with openssl at
// test time, the stand-in of an outside host (upload_host.py) and a guard
// that points the HTTP client's test hooks at such peers. Failures throw
// std::runtime_error, which fails the test.
#include <string>
#include <vector>

#include "core/json.h"
#include "pipeline/http.h"
#include "platform/spawn.h"
#include "support/tempdir.h"

namespace support {

// Starts tests/support/standin/<script> with Debian's python3 as a child tied
// to this process and waits for its "READY <port>" line; gives the port.
int start_peer(const std::string& script, std::vector<std::string> args, platform::Child& child);
// SIGTERM, then reaps it.
void stop_peer(platform::Child& child);

// A test CA and one server certificate for the given DNS names and
// 127.0.0.1, made with /usr/bin/openssl in a temporary folder.
class TestCerts {
 public:
  explicit TestCerts(std::vector<std::string> dns_names);
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "leaf.pem").string(); }
  std::string key_file() const { return (dir_ / "leaf.key").string(); }

 private:
  ScopedTempDir dir_;
};

// upload_host.py: Google's upload host and a general HTTP peer (see the top
// of the script). With certificates it speaks TLS; its control calls then
// need the CA in the HTTP client's hooks (TestHooks).
class UploadHost {
 public:
  explicit UploadHost(const TestCerts* certs = nullptr);
  ~UploadHost();
  UploadHost(const UploadHost&) = delete;
  UploadHost& operator=(const UploadHost&) = delete;

  const std::string& url() const { return url_; }  // "http(s)://127.0.0.1:<port>"
  int port() const { return port_; }
  core::Json log();
  void config(const core::Json& body);
  // Blocks until the host has logged `requests` requests; gives the log.
  core::Json wait(int requests, int timeout_s = 30);

 private:
  core::Json call(const std::string& method, const std::string& name, const std::string& body);
  platform::Child child_;
  int port_ = 0;
  std::string url_;
  http::Agent agent_;
};

// Sets the HTTP client's test CA file and connect-to entries for its life
// and clears them when dropped.
class TestHooks {
 public:
  TestHooks(std::string ca_file, std::vector<std::string> connect_to);
  ~TestHooks();
  TestHooks(const TestHooks&) = delete;
  TestHooks& operator=(const TestHooks&) = delete;
};

}  // namespace support
