#include "dns/proxy_server.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "dns/forward.h"
#include "dns/proxy.h"
#include "dns/proxy_texts.h"
#include "dns/tcp_stream.h"
#include "dns/udp_batch.h"
#include "foundation/listen_socket.h"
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

template <class Handle>
void prepare(Handle handle, hw::net::ListenKind kind, const char* what) {
  std::error_code ec = hw::net::prepare_listen_socket(static_cast<std::uintptr_t>(handle), kind);
  if (ec) throw std::system_error(ec, std::string("socket options of the ") + what + " listener");
}

}  // namespace

struct ProxyServer::UdpBatch {
  std::vector<std::uint8_t> buffers = std::vector<std::uint8_t>(UDP_BATCH * UDP_QUERY_MAX);
  std::array<InDatagram, UDP_BATCH> in{};
  std::array<Bytes, UDP_BATCH> replies{};
  std::vector<OutDatagram> out;
  // Answers of forwarded queries, sent together once the handlers ready now have run.
  std::vector<std::pair<Bytes, asio::ip::udp::endpoint>> later;
  std::vector<OutDatagram> later_out;
  bool flush_posted = false;
};

// One client connection, pipelined: every query that arrives is served, answers go out as they
// are ready (out of order when an upstream is slow; the client matches them by ID), one write at
// a time. Bounded three ways: queries in flight (reading pauses at the bound, so a client that
// never reads cannot make us hold more), an idle time-out, and a write time-out.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(ProxyServer& server, asio::ip::tcp::socket socket)
      : server_(server), socket_(std::move(socket)), idle_timer_(server.io_), write_timer_(server.io_) {
    ++server_.tcp_open_;
  }
  // The socket and timers close with their members; only the slot is given back here.
  ~TcpConnection() {
    if (!closed_) --server_.tcp_open_;
  }

  void start() {
    arm_idle();
    read();
  }

 private:
  static constexpr size_t READ_CHUNK = 16384;

  const ProxyOptions& options() const { return server_.proxy_.options(); }

  // Runs one step of this connection's work; a failure is logged and ends the connection.
  template <class F>
  void guarded(F&& f) {
    server_.last_transport_ = Transport::tcp;
    try {
      f();
    } catch (const std::exception& e) {
      ProxyServer::log_failure(Transport::tcp, e.what());
      close();
    }
  }

  void read() {
    if (closed_ || reading_ || eof_ || in_flight_ >= options().max_tcp_queries_in_flight) return;
    reading_ = true;
    std::uint8_t* at = framer_.prepare(READ_CHUNK);
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(at, READ_CHUNK), [self](const asio::error_code& e, size_t n) {
      self->reading_ = false;
      self->framer_.commit(READ_CHUNK, e ? 0 : n);
      if (self->closed_) return;
      self->guarded([&] {
        if (e) {
          // The client is done sending (or gone): answer what it asked, then close. A partial
          // query left over gets no reply and no log line.
          self->eof_ = true;
          if (e != asio::error::eof) return self->close();
          return self->close_when_done();
        }
        self->dispatch();
        self->read();
      });
    });
  }

  // Serves the whole queries that have arrived, as far as the bound allows.
  void dispatch() {
    while (!closed_ && in_flight_ < options().max_tcp_queries_in_flight) {
      std::optional<ByteView> query = framer_.next();
      if (!query) return;
      ++in_flight_;
      answer(*query);
    }
  }

  void answer(ByteView query) {
    ProxyServer& server = server_;
    DnsProxy::Decision d = server.proxy_._decide(query, true);
    if (d.reply) return send(*d.reply);
    if (!server.reserve_upstream()) return send(_build_servfail(query));
    auto self = shared_from_this();
    auto bytes = std::make_shared<const Bytes>(query.begin(), query.end());
    forward_tcp_async(server.io_, bytes, server.proxy_.upstreams(), options().forward_timeout,
                      [self, bytes, key = std::move(d.key)](std::optional<Bytes> answer) {
                        self->server_.release_upstream();
                        if (self->closed_) return;
                        self->guarded([&] {
                          self->send(self->server_.proxy_._complete(*bytes, key, std::move(answer)));
                          self->read();  // an upstream answer may free room below the bound
                        });
                      });
  }

  void send(const Bytes& reply) {
    queue_.push_back(frame_message(reply));
    write();
  }

  // One write at a time, carrying every answer queued since the last one.
  void write() {
    if (closed_ || writing_ || queue_.empty()) return;
    writing_ = true;
    batch_.clear();
    buffers_.clear();
    while (!queue_.empty()) {
      batch_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    for (const Bytes& b : batch_) buffers_.push_back(asio::buffer(b));
    const unsigned generation = ++write_generation_;
    auto self = shared_from_this();
    write_timer_.expires_after(options().tcp_write_timeout);
    write_timer_.async_wait([self, generation](const asio::error_code& e) {
      // A client that does not take its answers gives its slot back.
      if (!e && self->writing_ && generation == self->write_generation_) self->close();
    });
    asio::async_write(socket_, buffers_, [self](const asio::error_code& e, size_t) {
      self->writing_ = false;
      ++self->write_generation_;
      self->write_timer_.cancel();
      if (self->closed_) return;
      self->guarded([&] {
        if (e) {
          ProxyServer::log_failure(Transport::tcp, e.message().c_str());
          return self->close();
        }
        self->in_flight_ -= self->batch_.size();
        self->batch_.clear();
        self->write();
        if (self->in_flight_ == 0) {
          if (self->eof_) return self->close_when_done();
          self->arm_idle();
        }
        self->dispatch();
        self->read();
      });
    });
  }

  // With nothing in flight, a client must deliver a whole query within the time-out.
  void arm_idle() {
    const unsigned generation = ++idle_generation_;
    auto self = shared_from_this();
    idle_timer_.expires_after(options().tcp_client_timeout);
    idle_timer_.async_wait([self, generation](const asio::error_code& e) {
      if (!e && generation == self->idle_generation_ && self->in_flight_ == 0) self->close();
    });
  }

  void close_when_done() {
    dispatch();  // whole queries that arrived before the end are still answered
    if (in_flight_ == 0 && queue_.empty() && !writing_) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    --server_.tcp_open_;
    asio::error_code ec;
    idle_timer_.cancel();
    write_timer_.cancel();
    socket_.close(ec);
    queue_.clear();
  }

  ProxyServer& server_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer idle_timer_;
  asio::steady_timer write_timer_;
  TcpFramer framer_;
  size_t in_flight_ = 0;  // queries taken whose answers are not yet written
  bool reading_ = false;
  bool writing_ = false;
  bool eof_ = false;
  bool closed_ = false;
  unsigned idle_generation_ = 0;
  unsigned write_generation_ = 0;
  std::deque<Bytes> queue_;       // framed answers waiting for the next write
  std::vector<Bytes> batch_;      // the answers of the write in progress
  std::vector<asio::const_buffer> buffers_;
};

ProxyServer::ProxyServer(DnsProxy& proxy)
    : proxy_(proxy),
      udp_(io_),
      tcp_(io_),
      accept_retry_(io_),
      batch_(std::make_unique<UdpBatch>()) {}

ProxyServer::~ProxyServer() { stop(); }

void ProxyServer::bind(const asio::ip::address& address, int port) {
  asio::ip::udp::endpoint udp_at(address, static_cast<std::uint16_t>(port));
  udp_.open(udp_at.protocol());
  prepare(udp_.native_handle(), hw::net::ListenKind::datagram, "UDP");
  udp_.bind(udp_at);
  port_ = udp_.local_endpoint().port();
  asio::ip::tcp::endpoint tcp_at(address, static_cast<std::uint16_t>(port_));
  tcp_.open(tcp_at.protocol());
  prepare(tcp_.native_handle(), hw::net::ListenKind::stream, "TCP");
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
      log_failure(last_transport_, e.what());
    }
  }
}

void ProxyServer::log_failure(Transport transport, const char* what) {
  if (transport == Transport::tcp) {
    hw::notify(fmt::format(proxy_text::TCP_HANDLER_FAILED, what));
  } else {
    hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, what));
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
    last_transport_ = Transport::udp;
    try {
      udp_drain();
    } catch (const std::exception& ex) {
      log_failure(Transport::udp, ex.what());
    }
    udp_wait();
  });
}

// Under load many datagrams wait at each wake-up: take them in batches and send the answers that
// are ready in batches, instead of two system calls per query.
void ProxyServer::udp_drain() {
  UdpBatch& b = *batch_;
  for (int round = 0; round < UDP_BATCH_ROUNDS; ++round) {
    for (size_t i = 0; i < UDP_BATCH; ++i) {
      b.in[i].data = b.buffers.data() + i * UDP_QUERY_MAX;
      b.in[i].capacity = UDP_QUERY_MAX;
    }
    asio::error_code ec;
    const size_t got = receive_batch(udp_, b.in, ec);
    if (ec) hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, ec.message()));
    b.out.clear();
    for (size_t i = 0; i < got; ++i) {
      auto reply = udp_answer(ByteView(b.in[i].data, b.in[i].size), b.in[i].from);
      if (!reply) continue;
      b.replies[b.out.size()] = std::move(*reply);
      const Bytes& r = b.replies[b.out.size()];
      b.out.push_back({r.data(), r.size(), b.in[i].from});
    }
    send_batch(udp_, std::span<const OutDatagram>(b.out), [](const asio::error_code& e) {
      // This answer cannot go out (a full buffer or a peer that went away); the rest may.
      hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, e.message()));
    });
    if (got < UDP_BATCH) return;
  }
}

void ProxyServer::udp_send_soon(Bytes reply, const asio::ip::udp::endpoint& to) {
  UdpBatch& b = *batch_;
  b.later.emplace_back(std::move(reply), to);
  if (b.flush_posted) return;
  b.flush_posted = true;
  // Runs after the handlers that are ready now: the upstream answers that arrived together go
  // back to their clients together. At low load that is one answer, sent at once.
  asio::post(io_, [this] {
    UdpBatch& batch = *batch_;
    batch.flush_posted = false;
    batch.later_out.clear();
    for (const auto& [bytes, peer] : batch.later) batch.later_out.push_back({bytes.data(), bytes.size(), peer});
    send_batch(udp_, std::span<const OutDatagram>(batch.later_out), [](const asio::error_code& e) {
      hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, e.message()));
    });
    batch.later.clear();
  });
}

std::optional<Bytes> ProxyServer::udp_answer(ByteView query, const asio::ip::udp::endpoint& from) {
  try {
    DnsProxy::Decision d = proxy_._decide(query, false);
    if (d.reply) return std::move(d.reply);
    if (!reserve_upstream()) return _build_servfail(query);
    auto bytes = std::make_shared<const Bytes>(query.begin(), query.end());
    forward_udp_async(io_, bytes, proxy_.upstreams(), proxy_.options().forward_timeout,
                      [this, bytes, key = std::move(d.key), from](std::optional<Bytes> answer) {
                        release_upstream();
                        last_transport_ = Transport::udp;
                        try {
                          udp_send_soon(proxy_._complete(*bytes, key, std::move(answer)), from);
                        } catch (const std::exception& e) {
                          hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, e.what()));
                        }
                      });
  } catch (const std::exception& e) {
    hw::notify(fmt::format(proxy_text::UDP_HANDLER_FAILED, e.what()));
  }
  return std::nullopt;
}

void ProxyServer::tcp_accept() {
  tcp_.async_accept([this](const asio::error_code& e, asio::ip::tcp::socket socket) {
    if (e == asio::error::operation_aborted) return;
    last_transport_ = Transport::tcp;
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
      try {
        std::make_shared<TcpConnection>(*this, std::move(socket))->start();
      } catch (const std::exception& ex) {
        log_failure(Transport::tcp, ex.what());
      }
    }
    tcp_accept();
  });
}

}  // namespace hw::dns
