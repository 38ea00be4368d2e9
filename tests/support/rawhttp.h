#pragma once
// Raw HTTP over a loopback socket: the bytes a test sends go out exactly as
// written (oversized, broken or slow requests included), and the answer is
// read to the end of the connection. For the door and the sign-in callback.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace support {

struct RawAnswer {
  int status = 0;     // 0 when no status line came
  std::string head;   // the status line and header lines
  std::string body;   // what followed the empty line
  std::string all;    // everything read
  // The value of the first header `name` (ASCII case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

// A connection to 127.0.0.1:port; an invalid Fd when it cannot be made.
core::Fd raw_connect(std::uint16_t port);
// Sends all of `bytes` on the connection (false when that failed).
bool raw_send(int fd, std::string_view bytes);
// Reads until the peer closes (30 s at most per read) and splits the answer.
RawAnswer raw_read_answer(int fd);
// Connects, sends `bytes`, ends the sending side when `end_writing`, reads
// the answer.
RawAnswer raw_exchange(std::uint16_t port, std::string_view bytes, bool end_writing = true);

}  // namespace support
