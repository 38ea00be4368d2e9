#pragma once
// unhex: the bytes a test writes down as lowercase or uppercase hex digits.
#include <cstdint>
#include <string_view>
#include <vector>

namespace support {

// Two hex digits a byte; an odd last digit is dropped.
std::vector<std::uint8_t> unhex(std::string_view h);

}  // namespace support
