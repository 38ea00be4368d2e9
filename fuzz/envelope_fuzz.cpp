// The command envelope reader with a fixed signing key, and the sealed
// command opener with a fixed sealing key on what it takes or, for texts
// whose signature does not match, on the parsed object itself (the opener
// checks the sealed box before anything is decrypted).
#include <algorithm>

#include "core/crypto.h"
#include "core/secret.h"
#include "fuzz.h"
#include "pipeline/envelope.h"
#include "pipeline/jobseal.h"

namespace {

const envelope::KeyMap& keys() {
  static const envelope::KeyMap* k = [] {
    auto* m = new envelope::KeyMap;
    auto key = crypto::ed25519_from_seed(crypto::Bytes(32, 1));
    std::copy(key->public_key.begin(), key->public_key.end(), (*m)["k1"].begin());
    return m;
  }();
  return *k;
}

const core::Secret& seal_key() {
  static const core::Secret* s = new core::Secret(jobseal::derive_seal_key(crypto::Bytes(32, 7)));
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  auto env = envelope::parse_envelope(text, keys());
  if (env) {
    fuzz::use(*env);
    auto opened = jobseal::open_sealed(*env, seal_key());
    if (opened) fuzz::use(*opened);
    return 0;
  }
  auto parsed = core::parse_json(text);
  if (parsed && parsed->is_object()) {
    auto opened = jobseal::open_sealed(*parsed, seal_key());
    if (opened) fuzz::use(*opened);
  }
  return 0;
}
