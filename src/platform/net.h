#pragma once
// net: TCP sockets on the loopback address, for the panel's door and the
// sign-in callback. Listeners bind 127.0.0.1 only, so nothing outside this
// computer can reach them. Every socket is close-on-exec, and no write here
// ever raises SIGPIPE (MSG_NOSIGNAL on Linux, SO_NOSIGPIPE on macOS): a
// client that hangs up mid-answer must cost one failed write, not the
// process. Thread-safe: each call works on the descriptors it is given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/fd.h"
#include "core/result.h"

namespace platform {

inline constexpr std::string_view kListenFailed = "listen_failed";
inline constexpr std::string_view kNoPort = "no_port";
inline constexpr std::string_view kAcceptFailed = "accept_failed";
inline constexpr std::string_view kSocketFailed = "socket_failed";
inline constexpr std::string_view kTimedOut = "timed_out";
inline constexpr std::string_view kNetIo = "net_io";

struct Listener {
  core::Fd fd;
  std::uint16_t port = 0;
};

// A listener on 127.0.0.1 with a port the system picks. Fails with
// "listen_failed" (the socket, bind or listen call) or "no_port" (its own
// address could not be read).
core::Result<Listener> listen_loopback();

// Accepts one waiting connection. The new socket is close-on-exec, blocking
// (macOS hands out a listener's non-blocking mode; Linux does not) and never
// raises SIGPIPE. Fails with "accept_failed" and the errno (EAGAIN or
// EWOULDBLOCK when a non-blocking listener has none waiting).
core::Result<core::Fd> accept_connection(int listener);

// Switches O_NONBLOCK on or off. Fails with "socket_failed".
core::Status set_nonblocking(int fd, bool on);

// The receive and send time limits of the socket (SO_RCVTIMEO, SO_SNDTIMEO),
// each for one read or one write; zero means none. Fails with "socket_failed".
core::Status set_socket_limits(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send);

// One read of at most `buf.size()` bytes; 0 when the peer has closed its
// side. Fails with "timed_out" when the receive limit passed without data,
// else "net_io". An interrupted read is tried again.
core::Result<std::size_t> receive_some(int fd, std::span<char> buf);

// Writes all of `bytes`. Fails with "timed_out" when the send limit passed,
// else "net_io" (a peer that has gone included).
core::Status send_all(int fd, std::string_view bytes);

// A blocking connection to 127.0.0.1:port, for tests and local clients.
// Fails with "socket_failed".
core::Result<core::Fd> connect_loopback(std::uint16_t port);

}  // namespace platform
