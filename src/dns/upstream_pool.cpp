#include "dns/upstream_pool.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

#include <asio/steady_timer.hpp>

#include "crypto/crypto.h"

namespace hw::dns {

std::uint16_t random_u16() {
  // Per thread, so no lock; refilled from the CSPRNG a block at a time.
  struct Block {
    std::array<std::uint8_t, 512> bytes{};
    size_t used = 512;
  };
  thread_local Block block;
  if (block.used + 2 > block.bytes.size()) {
    // Without a working CSPRNG no exchange could be kept unpredictable: random_bytes throws.
    const crypto::ByteVec fresh = crypto::random_bytes(block.bytes.size());
    std::copy(fresh.begin(), fresh.end(), block.bytes.begin());
    block.used = 0;
  }
  std::uint16_t v = static_cast<std::uint16_t>((block.bytes[block.used] << 8) | block.bytes[block.used + 1]);
  block.used += 2;
  return v;
}

std::pair<std::uint16_t, std::uint16_t> ephemeral_port_range() {
  static const std::pair<std::uint16_t, std::uint16_t> range = [] {
    std::pair<std::uint16_t, std::uint16_t> dynamic{49152, 65535};
    // Only Linux has this file; elsewhere the IANA range is what the system uses too.
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned lo = 0, hi = 0;
    if (in >> lo >> hi && lo >= 1024 && lo < hi && hi <= 65535) {
      return std::pair<std::uint16_t, std::uint16_t>{static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi)};
    }
    return dynamic;
  }();
  return range;
}

UdpSocketPool& UdpSocketPool::of(asio::io_context& io) {
  auto& context = static_cast<asio::execution_context&>(io);
  if (asio::has_service<UdpSocketPool>(context)) return asio::use_service<UdpSocketPool>(context);
  // The socket and timer services must exist before the pool, so that the context shuts the pool
  // down (closing its idle sockets) while they still work.
  {
    asio::ip::udp::socket socket_service(io);
    asio::steady_timer timer_service(io);
  }
  return asio::use_service<UdpSocketPool>(context);
}

void UdpSocketPool::shutdown() {
  std::lock_guard lock(mutex_);
  idle_.clear();
}

void UdpSocketPool::set_limits(unsigned uses_max, size_t idle_max) {
  std::lock_guard lock(mutex_);
  uses_max_ = uses_max;
  idle_max_ = idle_max;
}

UdpSocketPool::Stats UdpSocketPool::stats() {
  std::lock_guard lock(mutex_);
  Stats s = stats_;
  s.idle = 0;
  for (const auto& [peer, sockets] : idle_) s.idle += sockets.size();
  return s;
}

std::unique_ptr<PooledSocket> UdpSocketPool::open(asio::io_context& io, const asio::ip::udp::endpoint& peer,
                                                  asio::error_code& ec) {
  auto s = std::make_unique<PooledSocket>(io);
  s->peer = peer;
  s->socket.open(peer.protocol(), ec);
  if (ec) return nullptr;
  auto [lo, hi] = ephemeral_port_range();
  const asio::ip::address any =
      peer.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  bool bound = false;
  for (int attempt = 0; attempt < RANDOM_PORT_ATTEMPTS && !bound; ++attempt) {
    auto port = static_cast<std::uint16_t>(lo + random_u16() % (hi - lo + 1u));
    asio::error_code bind_ec;
    s->socket.bind(asio::ip::udp::endpoint(any, port), bind_ec);
    bound = !bind_ec;
  }
  // The range is crowded: the system's own choice, which is random on the systems we run on.
  if (!bound) s->socket.bind(asio::ip::udp::endpoint(any, 0), ec);
  if (!ec) s->socket.non_blocking(true, ec);
  if (!ec) s->socket.connect(peer, ec);
  if (ec) return nullptr;
  return s;
}

std::unique_ptr<PooledSocket> UdpSocketPool::acquire(asio::io_context& io, const asio::ip::udp::endpoint& peer,
                                                     asio::error_code& ec) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [at, sockets] : idle_) {
      if (at == peer && !sockets.empty()) {
        auto s = std::move(sockets.back());
        sockets.pop_back();
        ++stats_.in_use;
        return s;
      }
    }
  }
  auto s = open(io, peer, ec);
  std::lock_guard lock(mutex_);
  if (s) {
    ++stats_.opened;
    ++stats_.in_use;
  }
  return s;
}

void UdpSocketPool::release(std::unique_ptr<PooledSocket> socket, bool healthy) {
  if (!socket) return;
  std::unique_ptr<PooledSocket> closing;
  std::lock_guard lock(mutex_);
  --stats_.in_use;
  if (!healthy) {
    ++stats_.retired;
    closing = std::move(socket);
    return;
  }
  if (socket->uses >= uses_max_) {
    ++stats_.worn;
    closing = std::move(socket);
    return;
  }
  for (auto& [at, sockets] : idle_) {
    if (at == socket->peer) {
      if (sockets.size() >= idle_max_) {
        ++stats_.worn;
        closing = std::move(socket);
        return;
      }
      sockets.push_back(std::move(socket));
      return;
    }
  }
  idle_.emplace_back(socket->peer, std::vector<std::unique_ptr<PooledSocket>>{});
  idle_.back().second.push_back(std::move(socket));
}

}  // namespace hw::dns
