#pragma once
// Who owns a TCP socket on this machine, from the kernel's own socket tables: the account that
// owns it and, where this process may see it, the process that holds it.
//
// Both ends of the control channel use it. The tray checks that the listener it reached belongs
// to the service's account before it sends the password; the service tells apart the clients
// that verify passwords (by account, then by process) and names the program that holds its port.
// The answers come from what the kernel reports about the socket, never from anything the peer
// says about itself.
#include <cstdint>
#include <optional>
#include <string>

namespace hw::net {

// An IPv4 endpoint, address in host byte order (the control channel lives on 127.0.0.1).
struct Endpoint4 {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint4&) const = default;
};

// What the platform tells about one socket's owner.
struct SocketHolder {
  // The owning account: "uid:N" on POSIX, the account's SID text on Windows; empty when unknown.
  std::string account;
  std::optional<std::uint32_t> uid;  // POSIX
  std::optional<long> pid;           // when the process is visible to this one
  std::string program;               // the process's name, when known
  bool privileged = false;           // root, or LocalSystem on Windows
  std::uint64_t inode = 0;           // Linux: the socket's inode (0 while a connection waits in a queue)
};

// The verdict on the program that will read what we send over a connected loopback connection.
struct ListenerVerdict {
  bool trusted = false;
  SocketHolder holder;  // the untrusted holder, as far as it is known
  std::string detail;   // why, for a log or an error text
};

// Client side: `local` is our end of a connected TCP connection, `remote` the server's end.
// Trusted only when the kernel says the socket that takes our bytes belongs to the privileged
// account (root; LocalSystem on Windows). Cheap: one exact-tuple query on Linux. Never throws.
ListenerVerdict check_listener(const Endpoint4& local, const Endpoint4& remote);

// Server side: the account and process at the far end of an accepted connection (`local` our
// end, `peer` theirs). Null when the platform does not tell. Never throws.
std::optional<SocketHolder> identify_peer(const Endpoint4& local, const Endpoint4& peer);

// The program listening on a loopback TCP port (the one that keeps us from binding it). Null
// when none is found. Never throws.
std::optional<SocketHolder> port_holder(std::uint16_t port);

// "pid 1234 (squatter), account uid:65534" and shorter forms, for log lines.
std::string describe(const SocketHolder& holder);

// 127.0.0.1 in host byte order.
inline constexpr std::uint32_t LOOPBACK4 = 0x7f000001u;

}  // namespace hw::net
