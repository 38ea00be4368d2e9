#include "core/result.h"

#include <cstring>
#include <type_traits>

namespace core {

std::string os_error_text(int err) {
  char buf[256];
  buf[0] = '\0';
  // The GNU strerror_r returns a pointer that may not be buf; the XSI one
  // returns an int. Handle both.
  auto r = strerror_r(err, buf, sizeof buf);
  const char* msg = buf;
  if constexpr (std::is_same_v<decltype(r), char*>) msg = r;
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace core
