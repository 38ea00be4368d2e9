// The at-rest frame of ledger.db ("CVAR1\n" and a sealed item, opened with a
// fixed key) and the ledger's image loader, which hands any bytes to
// SQLite as a database file.
#include "core/atrest.h"
#include "core/crypto.h"
#include "fuzz.h"
#include "pipeline/ledger.h"

namespace {

const atrest::AtRestKey& key() {
  static const atrest::AtRestKey* k =
      new atrest::AtRestKey{"/nonexistent", core::Secret::copy_of(crypto::Bytes(32, 5)), false};
  return *k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::text(data, size);
  if (bytes.size() >= ledger::kMagic.size() && bytes.substr(0, ledger::kMagic.size()) == ledger::kMagic) {
    auto plain = atrest::open(key(), ledger::kItemName, crypto::view(bytes.substr(ledger::kMagic.size())));
    if (plain) (void)ledger::load_image(crypto::to_string(*plain));
    return 0;
  }
  (void)ledger::load_image(bytes);
  return 0;
}
