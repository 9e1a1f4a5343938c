#pragma once
// Socket options every listening socket of the product takes before it binds; on POSIX it is
// also closed on exec, so that no program the product starts inherits the port.
//
// A restarted service must get its port back at once, even while old TCP connections linger in
// TIME_WAIT, yet no other socket may ever share a port we listen on: a second socket on our DNS
// port would receive the machine's queries. The options that give both differ per platform:
// POSIX address reuse on a TCP listener only (on UDP it lets another socket with the same option
// bind the same address and port), and on Windows exclusive address use on every listener (there
// address reuse lets any process take over a bound port).
#include <cstdint>
#include <system_error>

namespace hw::net {

enum class ListenKind { stream, datagram };

// `handle` is the native socket: a descriptor on POSIX, a SOCKET on Windows. Call after the
// socket is opened and before it is bound.
std::error_code prepare_listen_socket(std::uintptr_t handle, ListenKind kind);

}  // namespace hw::net
