#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "foundation/listen_socket.h"

namespace hw::net {

std::error_code prepare_listen_socket(std::uintptr_t handle, ListenKind kind) {
  const int fd = static_cast<int>(handle);
  // A program we start must not hold our port: it would outlive us with the port bound, and
  // connections would queue on a socket nobody answers.
  const int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) return {errno, std::system_category()};
  if (kind != ListenKind::stream) return {};  // UDP: no reuse, so a later socket cannot share the port
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace hw::net
