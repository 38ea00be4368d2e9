/*
 * Shares one peer and one set of client hooks among the tests of a suite, and builds Drive folder
 * pages for them. The peer must exist before the hooks, which take its CA file and port; SetUp
 * then only resets it between tests. For child programs, peer_env passes the same two settings
 * through the environment.
 */
#include "support/dlsuite.h"

#include "core/crypto.h"

namespace support {

std::unique_ptr<DownloadPeer> DownloadPeerTest::peer_;
std::unique_ptr<TestHooks> DownloadPeerTest::hooks_;

void DownloadPeerTest::SetUpTestSuite() {
  peer_ = std::make_unique<DownloadPeer>();
  hooks_ = std::make_unique<TestHooks>(peer_->certs().ca_file(), peer_->connect_to());
}

void DownloadPeerTest::TearDownTestSuite() {
  // The hooks go first: they name the peer's port and CA file.
  hooks_.reset();
  peer_.reset();
}

void DownloadPeerTest::SetUp() {
  // A null peer_ ends SetUp here, before the dereference below.
  ASSERT_TRUE(peer_) << "the download peer did not start";
  peer_->reset();
}

std::map<std::string, std::optional<std::string>> DownloadPeerTest::peer_env(
    std::map<std::string, std::optional<std::string>> env) {
  // Replaces an entry of the same name that the caller passed in.
  env["CORVANE_TEST_CA_FILE"] = peer_->certs().ca_file();
  env["CORVANE_TEST_CONNECT_TO"] = peer_->connect_to_env();
  return env;
}

std::string DownloadPeerTest::b64(const std::string& bytes) { return crypto::base64_encode(crypto::view(bytes)); }

std::string drive_folder_page(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  std::string page = "<html><div class=\"flip-entries\">";
  for (const auto& [kind, id, title] : entries) {
    // The id and title go into the markup unescaped, exactly as the caller wrote them.
    std::string href = kind == "folder" ? "https://drive.google.com/drive/folders/" + id
                       : kind == "file" ? "https://drive.google.com/file/d/" + id + "/view?usp=drive_web"
                                        : "https://docs.google.com/document/d/" + id + "/edit";
    page += "<div class=\"flip-entry\"><a href=\"" + href + "\"><div class=\"flip-entry-title\">" + title +
            "</div></a></div>";
  }
  return page + "</div></html>";
}

}  // namespace support
