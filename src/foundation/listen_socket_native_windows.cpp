#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "foundation/listen_socket.h"

namespace hw::net {

std::error_code prepare_listen_socket(std::uintptr_t handle, ListenKind) {
  // Without this, another process that sets SO_REUSEADDR can bind our port and take the traffic;
  // with it, a restart can still bind once the old socket is closed.
  BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
    return {::WSAGetLastError(), std::system_category()};
  }
  return {};
}

}  // namespace hw::net
#endif
