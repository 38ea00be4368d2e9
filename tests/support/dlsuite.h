#pragma once
// DownloadPeerTest: the base of the fixtures of the download tests (HTTP,
// link and tools downloads). One DownloadPeer, with its certificates made by
// openssl when the suite starts, serves the whole suite; meanwhile the HTTP
// client's test hooks trust its CA and send ports 80 and 443 of every host to
// it, so a test names the real hosts and the peer answers, true or lying, as
// the test's routes tell it. Every test starts with no routes and an empty
// request log; a fixture with a SetUp of its own calls this one's first. The
// tests of a suite run one by one, on one thread.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/dlpeer.h"
#include "support/peer.h"

namespace support {

class DownloadPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // `env` (a child program's environment changes) plus the variables that
  // send that program's HTTP client to the peer, as the hooks do for this
  // process.
  static std::map<std::string, std::optional<std::string>> peer_env(
      std::map<std::string, std::optional<std::string>> env);
  // The bytes as a route's "body_b64".
  static std::string b64(const std::string& bytes);

  // Set while the suite runs.
  static std::unique_ptr<DownloadPeer> peer_;
  static std::unique_ptr<TestHooks> hooks_;
};

// A Google Drive folder page as its embedded view shows it, of entries
// (kind, id, title): a kind "folder" links a sub-folder, "file" a file, and
// any other kind a Google document.
std::string drive_folder_page(const std::vector<std::tuple<std::string, std::string, std::string>>& entries);

}  // namespace support
