// The update manifest verifier: a signed release or pull record from the
// server, checked against a fixed key, and the key list reader.
#include "core/crypto.h"
#include "fuzz.h"
#include "lifecycle/autoupdate.h"

namespace {

const autoupdate::UpdateKeys& keys() {
  static const autoupdate::UpdateKeys* k = [] {
    auto* list = new autoupdate::UpdateKeys;
    auto key = crypto::ed25519_from_seed(crypto::Bytes(32, 9));
    autoupdate::UpdateKey entry;
    entry.id = "u1";
    std::copy(key->public_key.begin(), key->public_key.end(), entry.public_key.begin());
    list->push_back(entry);
    return list;
  }();
  return *k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  (void)autoupdate::parse_keys(text);
  auto record = core::parse_json(text);
  if (!record) return 0;
  for (std::string_view prefix : {autoupdate::kReleasePrefix, autoupdate::kPullPrefix}) {
    auto manifest = autoupdate::verify_signed_manifest(*record, keys(), prefix);
    if (manifest) fuzz::use(*manifest);
  }
  return 0;
}
