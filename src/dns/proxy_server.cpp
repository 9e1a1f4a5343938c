#include "dns/proxy_server.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <sys/socket.h>
#endif

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "dns/forward.h"
#include "dns/proxy.h"
#include "dns/proxy_texts.h"
#include "foundation/log.h"

namespace hw::dns {

namespace {

constexpr int TCP_BACKLOG = 128;
// Datagrams taken per system call, and batches per readiness wake-up before the loop looks at
// its other work (timers, TCP, upstream answers).
constexpr size_t UDP_BATCH = 32;
constexpr int UDP_BATCH_ROUNDS = 4;
// Attempts at finding a port free on both transports when port 0 was asked for.
constexpr int FREE_PORT_ATTEMPTS = 20;

Bytes framed(const Bytes& reply) {
  if (reply.size() > 0xFFFF) throw std::length_error("reply too long for a TCP length prefix");
  Bytes out;
  out.reserve(reply.size() + 2);
  out.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(reply.size() & 0xFF));
  out.insert(out.end(), reply.begin(), reply.end());
  return out;
}

}  // namespace

#if defined(__linux__)
struct ProxyServer::UdpBatch {
  std::vector<std::uint8_t> buffers = std::vector<std::uint8_t>(UDP_BATCH * UDP_QUERY_MAX);
  std::array<iovec, UDP_BATCH> iov{};
  std::array<sockaddr_storage, UDP_BATCH> peers{};
  std::array<mmsghdr, UDP_BATCH> in{};
  std::array<Bytes, UDP_BATCH> replies{};
  std::array<iovec, UDP_BATCH> out_iov{};
  std::array<mmsghdr, UDP_BATCH> out{};
};
#else
struct ProxyServer::UdpBatch {};
#endif

// One client connection: exactly one query, one answer, then closed.
class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  TcpClient(ProxyServer& server, asio::ip::tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.io_) {
    ++server_.tcp_open_;
  }
  ~TcpClient() { --server_.tcp_open_; }

  void start() {
    auto self = shared_from_this();
    // A client that does not deliver its query in time gives its slot back.
    timer_.expires_after(server_.proxy_.options().tcp_client_timeout);
    timer_.async_wait([self](const asio::error_code& e) {
      if (e) return;
      asio::error_code ec;
      self->socket_.close(ec);
    });
    asio::async_read(socket_, asio::buffer(length_), [self](const asio::error_code& e, size_t) {
      if (e) return self->close();  // closed before a whole query arrived: no reply, no log line
      size_t n = (size_t{self->length_[0]} << 8) | self->length_[1];
      self->query_.assign(n, 0);
      asio::async_read(self->socket_, asio::buffer(self->query_), [self](const asio::error_code& e2, size_t) {
        if (e2) return self->close();
        self->timer_.cancel();
        self->guarded([&] { self->answer(); });
      });
    });
  }

 private:
  void answer() {
    ProxyServer& server = server_;
    DnsProxy::Decision d = server.proxy_._decide(query_, true);
    if (d.reply) return write(*d.reply);
    if (!server.reserve_upstream()) return write(_build_servfail(query_));
    auto self = shared_from_this();
    auto query = std::make_shared<const Bytes>(std::move(query_));
    forward_tcp_async(server.io_, query, server.proxy_.upstreams(), server.proxy_.options().forward_timeout,
                      [self, query, key = std::move(d.key)](std::optional<Bytes> answer) {
                        self->server_.release_upstream();
                        self->guarded([&] {
                          self->write(self->server_.proxy_._complete(*query, key, std::move(answer)));
                        });
                      });
  }

  void write(const Bytes& reply) {
    out_ = framed(reply);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_), [self](const asio::error_code& e, size_t) {
      if (e) hw::notify(fmt::format(proxy_text::TCP_HANDLER_FAILED, e.message()));
      self->close();  // a second query on the same connection is not read
    });
  }

  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      hw::notify(fmt::format(proxy_text::TCP_HANDLER_FAILED, e.what()));
      close();
    }
  }

  void close() {
    asio::error_code ec;
    timer_.cancel();
    socket_.close(ec);
  }

  ProxyServer& server_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::array<std::uint8_t, 2> length_{};
  Bytes query_;
  Bytes out_;
};

ProxyServer::ProxyServer(DnsProxy& proxy)
    : proxy_(proxy),
      udp_(io_),
      tcp_(io_),
      accept_retry_(io_),
      udp_buffer_(UDP_QUERY_MAX),
      batch_(std::make_unique<UdpBatch>()) {}

ProxyServer::~ProxyServer() { stop(); }

void ProxyServer::bind(const asio::ip::address& address, int port) {
  asio::ip::udp::endpoint udp_at(address, static_cast<std::uint16_t>(port));
  udp_.open(udp_at.protocol());
  udp_.set_option(asio::socket_base::reuse_address(true));
  udp_.bind(udp_at);
  port_ = udp_.local_endpoint().port();
  asio::ip::tcp::endpoint tcp_at(address, static_cast<std::uint16_t>(port_));
  tcp_.open(tcp_at.protocol());
  tcp_.set_option(asio::socket_base::reuse_address(true));
  tcp_.bind(tcp_at);
  tcp_.listen(TCP_BACKLOG);
}

void ProxyServer::start() {
  const ProxyOptions& o = proxy_.options();
  try {
    asio::ip::address address = asio::ip::make_address(o.host);
    for (int attempt = 1;; ++attempt) {
      try {
        bind(address, o.port);
        break;
      } catch (const std::system_error&) {
        asio::error_code ec;
        udp_.close(ec);
        tcp_.close(ec);
        // Port 0: the port the UDP side got may be taken for TCP; pick another.
        if (o.port != 0 || attempt >= FREE_PORT_ATTEMPTS) throw;
      }
    }
    udp_.non_blocking(true);
    udp_wait();
    tcp_accept();
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    hw::notify(fmt::format(proxy_text::START_FAILED, e.what()));
    asio::error_code ec;
    udp_.close(ec);
    tcp_.close(ec);
    port_ = 0;
    throw;
  }
  hw::notify(fmt::format(proxy_text::LISTENING, o.host, port_));
}

void ProxyServer::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  asio::error_code ec;
  udp_.close(ec);
  tcp_.close(ec);
  port_ = 0;
}

void ProxyServer::run() {
  while (true) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      // A handler let something escape; the loop itself goes on.
      hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, e.what()));
    }
  }
}

bool ProxyServer::reserve_upstream() {
  size_t cap = proxy_.options().max_pending_upstream;
  size_t now = pending_.load();
  while (now < cap) {
    if (pending_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void ProxyServer::udp_wait() {
  udp_.async_wait(asio::socket_base::wait_read, [this](const asio::error_code& e) {
    if (e) return;
    udp_drain();
    udp_wait();
  });
}

#if defined(__linux__)
// Under load many datagrams wait at each wake-up: take them with one recvmmsg and send the
// answers that are ready with one sendmmsg, instead of two system calls per query.
void ProxyServer::udp_drain() {
  UdpBatch& b = *batch_;
  const int fd = udp_.native_handle();
  for (int round = 0; round < UDP_BATCH_ROUNDS; ++round) {
    for (size_t i = 0; i < UDP_BATCH; ++i) {
      b.iov[i] = {b.buffers.data() + i * UDP_QUERY_MAX, UDP_QUERY_MAX};
      b.in[i].msg_hdr = {};
      b.in[i].msg_hdr.msg_name = &b.peers[i];
      b.in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      b.in[i].msg_hdr.msg_iov = &b.iov[i];
      b.in[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd, b.in.data(), UDP_BATCH, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, std::strerror(errno)));
      }
      return;
    }
    size_t ready = 0;
    for (int i = 0; i < got; ++i) {
      asio::ip::udp::endpoint from;
      std::memcpy(from.data(), &b.peers[i], b.in[i].msg_hdr.msg_namelen);
      from.resize(b.in[i].msg_hdr.msg_namelen);
      auto reply = udp_answer(ByteView(b.buffers.data() + i * UDP_QUERY_MAX, b.in[i].msg_len), from);
      if (!reply) continue;
      b.replies[ready] = std::move(*reply);
      b.out_iov[ready] = {b.replies[ready].data(), b.replies[ready].size()};
      b.out[ready].msg_hdr = {};
      b.out[ready].msg_hdr.msg_name = &b.peers[i];
      b.out[ready].msg_hdr.msg_namelen = b.in[i].msg_hdr.msg_namelen;
      b.out[ready].msg_hdr.msg_iov = &b.out_iov[ready];
      b.out[ready].msg_hdr.msg_iovlen = 1;
      ++ready;
    }
    for (size_t sent = 0; sent < ready;) {
      int n = ::sendmmsg(fd, b.out.data() + sent, static_cast<unsigned>(ready - sent), MSG_DONTWAIT);
      if (n <= 0) {
        // This answer cannot go out (a full buffer or a peer that went away); the rest may.
        hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, std::strerror(errno)));
        ++sent;
        continue;
      }
      sent += static_cast<size_t>(n);
    }
    if (static_cast<size_t>(got) < UDP_BATCH) return;
  }
}
#else
void ProxyServer::udp_drain() {
  for (size_t i = 0; i < UDP_BATCH * UDP_BATCH_ROUNDS; ++i) {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    size_t n = udp_.receive_from(asio::buffer(udp_buffer_), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec) {
      hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, ec.message()));
      return;
    }
    if (auto reply = udp_answer(ByteView(udp_buffer_.data(), n), from)) udp_send(*reply, from);
  }
}
#endif

std::optional<Bytes> ProxyServer::udp_answer(ByteView query, const asio::ip::udp::endpoint& from) {
  try {
    DnsProxy::Decision d = proxy_._decide(query, false);
    if (d.reply) return std::move(d.reply);
    if (!reserve_upstream()) return _build_servfail(query);
    auto bytes = std::make_shared<const Bytes>(query.begin(), query.end());
    forward_udp_async(io_, bytes, proxy_.upstreams(), proxy_.options().forward_timeout,
                      [this, bytes, key = std::move(d.key), from](std::optional<Bytes> answer) {
                        release_upstream();
                        try {
                          udp_send(proxy_._complete(*bytes, key, std::move(answer)), from);
                        } catch (const std::exception& e) {
                          hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, e.what()));
                        }
                      });
  } catch (const std::exception& e) {
    hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, e.what()));
  }
  return std::nullopt;
}

void ProxyServer::udp_send(const Bytes& reply, const asio::ip::udp::endpoint& to) {
  asio::error_code ec;
  udp_.send_to(asio::buffer(reply), to, 0, ec);
  if (ec) hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, ec.message()));
}

void ProxyServer::tcp_accept() {
  tcp_.async_accept([this](const asio::error_code& e, asio::ip::tcp::socket socket) {
    if (e == asio::error::operation_aborted) return;
    if (e) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      accept_retry_.expires_after(std::chrono::milliseconds(50));
      accept_retry_.async_wait([this](const asio::error_code& e2) {
        if (!e2) tcp_accept();
      });
      return;
    }
    if (tcp_open_.load() >= proxy_.options().max_tcp_connections) {
      asio::error_code ec;
      socket.close(ec);  // past the cap: dropped unanswered
    } else {
      std::make_shared<TcpClient>(*this, std::move(socket))->start();
    }
    tcp_accept();
  });
}

}  // namespace hw::dns
