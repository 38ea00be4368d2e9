#pragma once
// Test support for updates: a signing key made at test time, written as a
// key file for CORVANE_TEST_UPDATE_KEYS, and the signed manifests and update
// answers the server would send.
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/json.h"

namespace support {

class UpdateSigner {
 public:
  explicit UpdateSigner(std::string id = "test-update-key");
  const std::string& id() const { return id_; }
  // {"keys": [{"id", "public"}]} with this key.
  std::string keys_json() const;
  // {"manifest": text, "signature": base64} over prefix + text.
  core::Json sign(const core::Json& manifest, std::string_view prefix) const;
  core::Json release(const std::string& version, const std::string& sha256, std::uint64_t size,
                     const std::string& floor = "0.0.0") const;
  core::Json pull(const std::string& pulled, const std::string& to) const;
  // An answer offering `content` as `version` at `url`, signed; `floor` is
  // the signed floor.
  core::Json answer(const std::string& version, const std::string& content, const std::string& url,
                    const std::string& floor = "0.0.0") const;

 private:
  std::string id_;
  crypto::Ed25519Key key_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace support
