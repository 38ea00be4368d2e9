// The HTTP date reader (the server's Date header sets the clock anchor).
#include "fuzz.h"
#include "pipeline/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = http::read_http_date(fuzz::text(data, size));
  if (t && (*t < 0 || *t > 253402300800)) __builtin_trap();  // 1970..9999
  return 0;
}
