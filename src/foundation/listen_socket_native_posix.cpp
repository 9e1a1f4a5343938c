#include <sys/socket.h>

#include <cerrno>

#include "foundation/listen_socket.h"

namespace hw::net {

std::error_code prepare_listen_socket(std::uintptr_t handle, ListenKind kind) {
  if (kind != ListenKind::stream) return {};  // UDP: no reuse, so a later socket cannot share the port
  const int fd = static_cast<int>(handle);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace hw::net
