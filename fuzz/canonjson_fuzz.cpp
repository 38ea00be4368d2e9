// The canonical JSON reader (signed texts: envelopes, bundles, records): a
// text it takes must print back to exactly its bytes.
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  auto decoded = canonjson::decode_strict(bytes);
  if (!decoded) return 0;
  fuzz::use(*decoded);
  auto encoded = canonjson::encode(*decoded);
  if (!encoded || *encoded != bytes) __builtin_trap();
  return 0;
}
