#pragma once
// The serving side of DnsProxy: one Asio event loop thread for UDP and TCP on one port.
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "dns/wire.h"

namespace hw::dns {

class DnsProxy;

// Largest datagram read from a client.
inline constexpr size_t UDP_QUERY_MAX = 8192;

// Which side of the server a piece of work belongs to, for its failure log line.
enum class Transport { udp, tcp };

class ProxyServer {
 public:
  explicit ProxyServer(DnsProxy& proxy);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Binds both transports and starts the loop; logs and throws on failure, closing what it bound.
  void start();
  // Ends the loop (waiting for it) and closes everything; never fails.
  void stop();

  int port() const { return port_; }
  size_t pending_upstream() const { return pending_.load(); }
  size_t open_tcp_connections() const { return tcp_open_.load(); }

 private:
  friend class TcpConnection;

  void bind(const asio::ip::address& address, int port);
  void run();
  void udp_wait();
  void udp_drain();
  // The reply to send now, or none (forwarding started, or the failure was logged).
  std::optional<Bytes> udp_answer(ByteView query, const asio::ip::udp::endpoint& from);
  // Queues the answer of a forwarded query; the queue goes out in one batch.
  void udp_send_soon(Bytes reply, const asio::ip::udp::endpoint& to);
  void tcp_accept();
  // Takes one upstream slot; false when all are taken.
  bool reserve_upstream();
  void release_upstream() { --pending_; }
  // Logs a failure under the transport whose work it was.
  static void log_failure(Transport transport, const char* what);

  DnsProxy& proxy_;
  // Before the loop: handlers destroyed with it still give their slots back.
  std::atomic<size_t> pending_{0};
  std::atomic<size_t> tcp_open_{0};
  asio::io_context io_;  // before the sockets: outlives every socket and handler
  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor tcp_;
  asio::steady_timer accept_retry_;
  std::thread thread_;
  int port_ = 0;
  // The transport of the handler that ran last: a failure that escapes to the loop (from work
  // that is not ours to wrap, such as an upstream exchange) is logged under it.
  Transport last_transport_ = Transport::udp;
  struct UdpBatch;
  std::unique_ptr<UdpBatch> batch_;
};

}  // namespace hw::dns
