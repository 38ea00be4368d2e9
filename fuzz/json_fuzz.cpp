// The compact JSON reader, as every module calls it on outside text, and
// what the program then does with the value.
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = core::parse_json(fuzz::text(data, size));
  if (parsed) fuzz::use(*parsed);
  return 0;
}
