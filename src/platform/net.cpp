/*
 * Makes, accepts and uses blocking TCP connections on 127.0.0.1. new_socket and accept_connection
 * both run prepare, so a descriptor gets its close-on-exec and SIGPIPE settings before a caller
 * sees it. Sockets travel as core::Fd values, while the read, write and mode calls take plain
 * descriptors that remain the caller's. Failures carry a short code and errno, and the time limits
 * set with set_socket_limits surface later as "timed_out" from receive_some and send_all.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {
namespace {

#if defined(__APPLE__)
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on every socket instead
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// Close-on-exec and, on macOS, no SIGPIPE for a socket made here.
bool prepare(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  // FD_CLOEXEC is added to the flags already there. On Linux the socket calls have set it at
  // creation, which leaves no gap for a child started by another thread; on macOS this is where it
  // gets set.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return false;
#if defined(__APPLE__)
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) return false;
#endif
  return true;
}

core::Result<core::Fd> new_socket() {
#if defined(__APPLE__)
  core::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
#else
  core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
  // The error is built while fd is still alive, so errno is read before the socket is closed on
  // the way out.
  if (!fd.valid() || !prepare(fd.get())) return core::sys_fail(kSocketFailed, "a socket could not be made", errno);
  return fd;
}

// Port and address must be in network byte order, hence htons and htonl. Port 0 asks bind to let
// the system pick a free one.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(d.count() / 1000);
  // The remainder below one second becomes microseconds: 1500 ms gives tv_sec 1 and tv_usec
  // 500000.
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

core::Result<Listener> listen_loopback() {
  auto fd = new_socket();
  // new_socket fails with "socket_failed"; the code is swapped for the listener's own, and the
  // text and errno are kept.
  if (!fd) return core::Error{std::string(kListenFailed), fd.error().text, fd.error().sys_errno};
  sockaddr_in addr = loopback(0);
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd->get(), 64) != 0)
    return core::sys_fail(kListenFailed, "127.0.0.1 could not be listened on", errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // bind was given port 0, so the port actually assigned can be learned only by asking the socket.
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.sin_port == 0)
    return core::sys_fail(kNoPort, "the listener's port could not be read", errno);
  return Listener{std::move(*fd), ntohs(bound.sin_port)};
}

core::Result<core::Fd> accept_connection(int listener) {
  for (;;) {
#if defined(__APPLE__)
    core::Fd fd(::accept(listener, nullptr, nullptr));
#else
    core::Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#endif
    if (!fd.valid()) {
      // ECONNABORTED means that a waiting client gave up before it was accepted. That says nothing
      // about the listener, so the next connection is tried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return core::sys_fail(kAcceptFailed, "a connection could not be accepted", errno);
    }
    if (!prepare(fd.get()) || !set_nonblocking(fd.get(), false))
      return core::sys_fail(kAcceptFailed, "an accepted connection could not be set up", errno);
    return fd;
  }
}

core::Status set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return core::sys_fail(kSocketFailed, "the socket's mode could not be read", errno);
  // Only the O_NONBLOCK bit changes and the other status flags are carried over. When the mode is
  // already right, the second system call is skipped.
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0)
    return core::sys_fail(kSocketFailed, "the socket's mode could not be set", errno);
  return core::Done{};
}

core::Status set_socket_limits(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  timeval r = to_timeval(receive), s = to_timeval(send);
  // The limits are set one after the other, so a failure on the second leaves the new receive
  // limit in force.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) != 0)
    return core::sys_fail(kSocketFailed, "the socket's time limits could not be set", errno);
  return core::Done{};
}

core::Result<std::size_t> receive_some(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // A read into an empty buffer also answers 0, so `buf` must have room if 0 is to mean that the
    // peer has closed.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // On a blocking socket these values mean that SO_RCVTIMEO ran out; a non-blocking one gives
    // them at once when no data is waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return core::sys_fail(kTimedOut, "nothing came within the time limit", errno);
    return core::sys_fail(kNetIo, "the connection could not be read", errno);
  }
}

// The send limit applies to each send call, so a slow reader can make the whole transfer last
// longer than the limit. After a failure, part of `bytes` may already have gone out. Empty input
// succeeds without a system call.
core::Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return core::sys_fail(kTimedOut, "the answer could not be sent within the time limit", errno);
      return core::sys_fail(kNetIo, "the answer could not be sent", errno);
    }
    // send may take only part of the data: if 4096 of 10000 bytes are accepted, the next round
    // offers the remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::Done{};
}

core::Result<core::Fd> connect_loopback(std::uint16_t port) {
  auto fd = new_socket();
  // new_socket already uses the code "socket_failed" that this call promises, so its error is
  // passed on unchanged.
  if (!fd) return fd;
  sockaddr_in addr = loopback(port);
  for (;;) {
    if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) return core::sys_fail(kSocketFailed, "127.0.0.1 could not be reached", errno);
  }
}

}  // namespace platform
