/*
 * Turns pairs of hex digits into bytes, "0aff" into 10 and 255; std::stoi throws on "zz".
 */
#include "support/hex.h"

#include <string>

namespace support {

std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

}  // namespace support
