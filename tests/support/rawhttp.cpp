/*
 * Sends bytes exactly as given to a loopback port and splits whatever comes back into status, head
 * and body. raw_exchange joins the steps: connect, send, optionally close the writing side, then
 * read until the peer ends the stream.
 */
#include "support/rawhttp.h"

#include <sys/socket.h>

#include <chrono>

#include "core/textfmt.h"
#include "platform/net.h"

namespace support {

std::string RawAnswer::header(std::string_view name) const {
  // The colon is part of the match, so "content" does not find "Content-Length".
  const std::string want = textfmt::ascii_lower(name) + ":";
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t nl = head.find("\r\n", at);
    // The head is cut before the blank line, so its last line has no line break.
    if (nl == std::string::npos) nl = head.size();
    std::string line = head.substr(at, nl - at);
    if (textfmt::ascii_lower(line).rfind(want, 0) == 0) {
      std::string v = line.substr(want.size());
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    at = nl + 2;
  }
  return "";
}

core::Fd raw_connect(std::uint16_t port) {
  auto fd = platform::connect_loopback(port);
  if (!fd) return core::Fd();
  (void)platform::set_socket_limits(fd->get(), std::chrono::seconds(30), std::chrono::seconds(30));
  return std::move(*fd);
}

bool raw_send(int fd, std::string_view bytes) { return platform::send_all(fd, bytes).ok(); }

RawAnswer raw_read_answer(int fd) {
  RawAnswer a;
  char buf[65536];
  for (;;) {
    auto n = platform::receive_some(fd, buf);
    // An error ends the reading just as end of stream does, and what arrived before it is kept.
    if (!n || *n == 0) break;
    a.all.append(buf, *n);
  }
  auto end = a.all.find("\r\n\r\n");
  // Without a blank line everything counts as head and the body stays empty.
  a.head = a.all.substr(0, end);
  if (end != std::string::npos) a.body = a.all.substr(end + 4);
  // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11 and the head needs at least 12.
  if (a.head.rfind("HTTP/1.1 ", 0) == 0 && a.head.size() >= 12) a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

RawAnswer raw_exchange(std::uint16_t port, std::string_view bytes, bool end_writing) {
  core::Fd fd = raw_connect(port);
  if (!fd.valid()) return {};
  // A refused request may be answered before all of it was sent; the answer
  // is read all the same.
  (void)raw_send(fd.get(), bytes);
  // Shuts only the writing half: the peer sees the end of the request, and the answer can still be
  // read.
  if (end_writing) ::shutdown(fd.get(), SHUT_WR);
  return raw_read_answer(fd.get());
}

}  // namespace support
