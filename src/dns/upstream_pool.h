#pragma once
// Pre-opened UDP sockets for upstream exchanges, kept per io_context, and the random numbers that
// keep each exchange hard to forge.
//
// A socket is bound to a port drawn from the system's ephemeral range by a CSPRNG, connected to
// one upstream (so the kernel drops datagrams from anyone else), and carries one exchange at a
// time. It is closed after UDP_SOCKET_USES exchanges, and at once after anything unexpected: a
// send or receive error, a time-out (a late answer must not meet the next exchange) or a datagram
// that was not the answer (someone is guessing at that port).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "dns/upstream.h"

namespace hw::dns {

// Exchanges one pooled socket carries before it is closed and a new one, on a new random port,
// takes its place.
inline constexpr unsigned UDP_SOCKET_USES = 100;
// Idle sockets kept per upstream; the rest are closed when their exchange ends.
inline constexpr size_t UDP_POOL_IDLE_MAX = 128;
// Attempts at binding a random port before leaving the choice to the system.
inline constexpr int RANDOM_PORT_ATTEMPTS = 16;

// Random 16-bit values from OpenSSL's CSPRNG, drawn in blocks so that one costs a few ns.
std::uint16_t random_u16();

// The port range a random source port is drawn from: the system's ephemeral range where it can
// be read (Linux), the IANA dynamic range elsewhere.
std::pair<std::uint16_t, std::uint16_t> ephemeral_port_range();

struct PooledSocket {
  explicit PooledSocket(asio::io_context& io) : socket(io) {}
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint peer;
  unsigned uses = 0;
};

class UdpSocketPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  struct Stats {
    size_t opened = 0;   // sockets opened
    size_t retired = 0;  // closed after a failure, a time-out or a foreign datagram
    size_t worn = 0;     // closed after their last allowed exchange, or with the idle list full
    size_t idle = 0;     // open, waiting for an exchange
    size_t in_use = 0;   // carrying an exchange now
  };

  explicit UdpSocketPool(asio::execution_context& context) : asio::execution_context::service(context) {}

  // The pool of `io`, made on first use.
  static UdpSocketPool& of(asio::io_context& io);

  // A socket connected to `peer`, taken from the idle ones or opened now; null (with `ec`) when
  // none could be opened.
  std::unique_ptr<PooledSocket> acquire(asio::io_context& io, const asio::ip::udp::endpoint& peer,
                                        asio::error_code& ec);
  // The exchange on `socket` ended. A healthy socket with uses left goes back to the idle ones;
  // any other is closed.
  void release(std::unique_ptr<PooledSocket> socket, bool healthy);

  Stats stats();
  // Smaller bounds for tests.
  void set_limits(unsigned uses_max, size_t idle_max);

 private:
  void shutdown() override;
  std::unique_ptr<PooledSocket> open(asio::io_context& io, const asio::ip::udp::endpoint& peer,
                                     asio::error_code& ec);

  std::mutex mutex_;
  // Idle sockets per upstream; upstream lists are short, so a plain vector.
  std::vector<std::pair<asio::ip::udp::endpoint, std::vector<std::unique_ptr<PooledSocket>>>> idle_;
  Stats stats_;
  unsigned uses_max_ = UDP_SOCKET_USES;
  size_t idle_max_ = UDP_POOL_IDLE_MAX;
};

}  // namespace hw::dns
