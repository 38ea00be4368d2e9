/*
 * Makes signed update documents for tests with a key pair drawn at random for each signer. Release
 * and pull manifests are both built as JSON and passed to sign() with their own prefix, and
 * answer() wraps a signed release in the fields of an update offer. The public half leaves through
 * keys_json(), which a verifier needs to accept any of them.
 */
#include "support/updatekit.h"

#include "core/textfmt.h"
#include "lifecycle/autoupdate.h"

namespace support {

UpdateSigner::UpdateSigner(std::string id) : id_(std::move(id)) {
  auto seed = crypto::random_bytes(crypto::kEd25519SeedBytes);
  key_ = std::move(*crypto::ed25519_from_seed(seed));
}

std::string UpdateSigner::keys_json() const {
  // The braces around the single object make "keys" an array of one. The public key is written in
  // hex, while signatures are base64.
  return core::compact({{"keys", {{{"id", id_}, {"public", textfmt::to_hex(std::span<const std::uint8_t>(
                                                             key_.public_key.data(), key_.public_key.size()))}}}}});
}

core::Json UpdateSigner::sign(const core::Json& manifest, std::string_view prefix) const {
  // The manifest is turned into text once, and that same text is both signed and sent as a string.
  // Turning it into text again could change bytes and break the signature. The prefix is signed
  // but not sent, so the verifier has to add it itself.
  std::string text = core::compact(manifest);
  std::string message = std::string(prefix) + text;
  auto sig = crypto::ed25519_sign(key_, crypto::view(message));
  return {{"manifest", text}, {"signature", crypto::base64_encode(crypto::ByteView(sig.data(), sig.size()))}};
}

core::Json UpdateSigner::release(const std::string& version, const std::string& sha256, std::uint64_t size,
                                 const std::string& floor) const {
  return sign({{"key", id_}, {"platform", "mac"}, {"version", version}, {"sha256", sha256}, {"size", size},
               {"floor", floor}},
              autoupdate::kReleasePrefix);
}

core::Json UpdateSigner::pull(const std::string& pulled, const std::string& to) const {
  return sign({{"key", id_}, {"kind", "pull"}, {"platform", "mac"}, {"pulled", pulled}, {"to", to}},
              autoupdate::kPullPrefix);
}

core::Json UpdateSigner::answer(const std::string& version, const std::string& content, const std::string& url,
                                const std::string& floor) const {
  // Hash and size come from the content itself, and the outer fields and the signed release get
  // the same values.
  const std::string sha = sha256_hex(content);
  return {{"update", true},   {"version", version}, {"sha256", sha},
          {"size", content.size()}, {"url", url}, {"release", release(version, sha, content.size(), floor)}};
}

std::string sha256_hex(std::string_view bytes) {
  auto d = crypto::sha256(crypto::view(bytes));
  return textfmt::to_hex(std::span<const std::uint8_t>(d.data(), d.size()));
}

}  // namespace support
