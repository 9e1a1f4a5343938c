#pragma once
// Plain sockets for the tests' own peers and clients (fake upstreams, raw clients, one-shot
// listeners), the same code on POSIX and on Windows. A socket is held as an int on both: Winsock
// handles are small kernel handles, and INVALID_SOCKET comes out as -1, so `fd < 0` keeps its
// meaning. The calls whose signatures differ between the two (buffers as char*, lengths as int,
// close, poll, MSG_NOSIGNAL, error codes) have a name of their own here; bind, connect, listen,
// accept and getsockname are the same on both and are called directly.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <sys/types.h>
#include <vector>

namespace hw::test {

#ifdef _WIN32
// Winsock wants WSAStartup before the first socket, in every process that opens one; the product
// does it through Asio, but a test's own peer may come first.
inline const bool sockets_ready = [] {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  return true;
}();
#endif

inline int open_socket(int family, int type) {
#ifdef _WIN32
  (void)sockets_ready;
  SOCKET s = ::socket(family, type, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return ::socket(family, type | SOCK_CLOEXEC, 0);
#endif
}

inline void close_socket(int fd) {
  if (fd < 0) return;
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

// send(2) without SIGPIPE on a connection the peer closed; `dont_wait`: fail instead of blocking
// (taken per call on POSIX; on Windows only a socket made non-blocking with set_nonblocking does).
inline ssize_t send_bytes(int fd, const void* data, size_t n, bool dont_wait = false) {
#ifdef _WIN32
  (void)dont_wait;
  return ::send(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(n), 0);
#else
  return ::send(fd, data, n, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
#endif
}

inline ssize_t recv_bytes(int fd, void* data, size_t n) {
#ifdef _WIN32
  return ::recv(static_cast<SOCKET>(fd), static_cast<char*>(data), static_cast<int>(n), 0);
#else
  return ::recv(fd, data, n, 0);
#endif
}

inline ssize_t send_to(int fd, const void* data, size_t n, const sockaddr* to, socklen_t len) {
#ifdef _WIN32
  return ::sendto(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(n), 0, to, len);
#else
  return ::sendto(fd, data, n, 0, to, len);
#endif
}

inline ssize_t recv_from(int fd, void* data, size_t n, sockaddr* from, socklen_t* len) {
#ifdef _WIN32
  return ::recvfrom(static_cast<SOCKET>(fd), static_cast<char*>(data), static_cast<int>(n), 0, from, len);
#else
  return ::recvfrom(fd, data, n, 0, from, len);
#endif
}

inline int set_int_option(int fd, int level, int name, int value) {
#ifdef _WIN32
  return ::setsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value);
#else
  return ::setsockopt(fd, level, name, &value, sizeof value);
#endif
}

inline void set_nonblocking(int fd) {
#ifdef _WIN32
  u_long on = 1;
  ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
#else
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
}

// The last send or receive failed only because it would have blocked.
inline bool would_block() {
#ifdef _WIN32
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

inline void shutdown_write(int fd) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(fd), SD_SEND);
#else
  ::shutdown(fd, SHUT_WR);
#endif
}

inline void shutdown_both(int fd) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

// Waits until one of `fds` has something to read (data, a connection, or the end of the stream);
// bit i of the result is set when fds[i] has. 0 on time-out.
inline unsigned wait_any_readable(std::initializer_list<int> fds, int timeout_ms) {
#ifdef _WIN32
  std::vector<WSAPOLLFD> p;
  for (int fd : fds) p.push_back({static_cast<SOCKET>(fd), POLLRDNORM, 0});
  if (::WSAPoll(p.data(), static_cast<ULONG>(p.size()), timeout_ms) <= 0) return 0;
  const short ready = POLLRDNORM | POLLHUP | POLLERR;
#else
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  if (::poll(p.data(), p.size(), timeout_ms) <= 0) return 0;
  const short ready = POLLIN | POLLHUP | POLLERR;
#endif
  unsigned mask = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].revents & ready) mask |= 1u << i;
  }
  return mask;
}

inline bool wait_readable(int fd, int timeout_ms) { return wait_any_readable({fd}, timeout_ms) != 0; }

inline bool wait_writable(int fd, int timeout_ms) {
#ifdef _WIN32
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLWRNORM, 0};
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
#else
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
#endif
}

inline sockaddr_in loopback_v4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace hw::test
