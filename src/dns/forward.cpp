#include "dns/forward.h"

#include <array>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace hw::dns {

namespace {

// Shorter than a DNS header: not an answer, whatever it says.
constexpr size_t MIN_ANSWER = 12;

// One exchange walks the upstream list; each attempt has its own number so that a stale timer
// or completion from an earlier attempt is recognised and ignored.
class UdpExchange : public std::enable_shared_from_this<UdpExchange> {
 public:
  UdpExchange(asio::io_context& io, std::shared_ptr<const Bytes> query,
              std::shared_ptr<const std::vector<Upstream>> upstreams,
              std::chrono::milliseconds timeout, ForwardDone done)
      : io_(io), pool_(UdpSocketPool::of(io)), timer_(io), query_(std::move(query)),
        upstreams_(std::move(upstreams)), timeout_(timeout), done_(std::move(done)),
        wire_(*query_) {}

  void next() {
    ++attempt_;
    // Reaching here with a socket means the attempt on it failed.
    pool_.release(std::move(socket_), false);
    if (index_ >= upstreams_->size() || wire_.size() < 2) return finish(std::nullopt);
    const Upstream& up = (*upstreams_)[index_++];
    asio::error_code ec;
    socket_ = pool_.acquire(io_, asio::ip::udp::endpoint(up.address, up.port), ec);
    if (!socket_) return next();
    ++socket_->uses;
    foreign_ = false;
    // A new ID for every attempt: the upstream sees neither the client's nor a repeat.
    id_ = random_u16();
    wire_[0] = static_cast<std::uint8_t>(id_ >> 8);
    wire_[1] = static_cast<std::uint8_t>(id_ & 0xFF);
    socket_->socket.send(asio::buffer(wire_), 0, ec);
    if (ec) return next();
    auto self = shared_from_this();
    unsigned attempt = attempt_;
    timer_.expires_after(timeout_);
    timer_.async_wait([self, attempt](const asio::error_code& e) {
      if (e || attempt != self->attempt_ || self->finished_) return;
      self->next();  // the socket goes: a late answer must not meet its next exchange
    });
    receive();
  }

 private:
  void receive() {
    auto self = shared_from_this();
    unsigned attempt = attempt_;
    socket_->socket.async_wait(asio::socket_base::wait_read, [self, attempt](const asio::error_code& e) {
      if (attempt != self->attempt_ || self->finished_) return;
      if (e) {
        self->timer_.cancel();
        return self->next();
      }
      self->drain();
    });
  }

  // Reads what has arrived into one buffer per thread, so a waiting exchange holds no 64 KiB.
  // Not on Windows: there MinGW can free a thread_local object's storage before its destructor
  // runs at thread exit, so an object that owns memory would free garbage when an I/O thread
  // ends. A buffer per read instead (released when the read is done).
  void drain() {
#ifdef _WIN32
    std::vector<std::uint8_t> buffer(UDP_ANSWER_MAX);
#else
    thread_local std::vector<std::uint8_t> buffer(UDP_ANSWER_MAX);
#endif
    while (true) {
      asio::error_code ec;
      size_t n = socket_->socket.receive(asio::buffer(buffer), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return receive();
      if (ec) {
        // Refused (ICMP port unreachable) or otherwise failed: the next upstream.
        timer_.cancel();
        return next();
      }
      if (n < MIN_ANSWER || buffer[0] != (id_ >> 8) || buffer[1] != (id_ & 0xFF)) {
        // Not the answer to this query; keep waiting within the same time-out, but do not
        // offer this port to another exchange.
        foreign_ = true;
        continue;
      }
      timer_.cancel();
      Bytes answer(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      answer[0] = (*query_)[0];
      answer[1] = (*query_)[1];
      return finish(std::move(answer));
    }
  }

  void finish(std::optional<Bytes> answer) {
    if (finished_) return;
    finished_ = true;
    pool_.release(std::move(socket_), !foreign_);
    auto done = std::move(done_);
    done(std::move(answer));
  }

  asio::io_context& io_;
  UdpSocketPool& pool_;
  asio::steady_timer timer_;
  std::shared_ptr<const Bytes> query_;
  std::shared_ptr<const std::vector<Upstream>> upstreams_;
  std::chrono::milliseconds timeout_;
  ForwardDone done_;
  Bytes wire_;  // the query as sent: the client's, with our ID
  std::unique_ptr<PooledSocket> socket_;
  std::uint16_t id_ = 0;
  size_t index_ = 0;
  unsigned attempt_ = 0;
  bool finished_ = false;
  bool foreign_ = false;
};

class TcpExchange : public std::enable_shared_from_this<TcpExchange> {
 public:
  TcpExchange(asio::io_context& io, std::shared_ptr<const Bytes> query,
              std::shared_ptr<const std::vector<Upstream>> upstreams,
              std::chrono::milliseconds timeout, ForwardDone done)
      : socket_(io), timer_(io), query_(std::move(query)), upstreams_(std::move(upstreams)),
        timeout_(timeout), done_(std::move(done)) {
    size_t n = query_->size();
    framed_.reserve(n + 2);
    framed_.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    framed_.push_back(static_cast<std::uint8_t>(n & 0xFF));
    framed_.insert(framed_.end(), query_->begin(), query_->end());
  }

  void next() {
    ++attempt_;
    asio::error_code ec;
    socket_.close(ec);
    timer_.cancel();
    if (index_ >= upstreams_->size() || query_->size() > 0xFFFF) return finish(std::nullopt);
    const Upstream& up = (*upstreams_)[index_++];
    asio::ip::tcp::endpoint peer(up.address, up.port);
    auto self = shared_from_this();
    unsigned attempt = attempt_;
    arm();
    socket_.async_connect(peer, [self, attempt](const asio::error_code& e) {
      if (!self->current(attempt)) return;
      if (e) return self->next();
      self->arm();
      asio::async_write(self->socket_, asio::buffer(self->framed_),
                        [self, attempt](const asio::error_code& e2, size_t) {
                          if (!self->current(attempt)) return;
                          if (e2) return self->next();
                          self->read_length(attempt);
                        });
    });
  }

 private:
  bool current(unsigned attempt) const { return attempt == attempt_ && !finished_; }

  // The time-out covers each step on its own: connect, send, and every receive.
  void arm() {
    auto self = shared_from_this();
    unsigned attempt = attempt_;
    timer_.expires_after(timeout_);
    timer_.async_wait([self, attempt](const asio::error_code& e) {
      if (e || !self->current(attempt)) return;
      self->next();
    });
  }

  void read_length(unsigned attempt) {
    arm();
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(length_), [self, attempt](const asio::error_code& e, size_t) {
      if (!self->current(attempt)) return;
      if (e) return self->next();  // includes the connection ending early ("short read")
      size_t n = (size_t{self->length_[0]} << 8) | self->length_[1];
      // An empty or header-less answer is no answer: kept, it would be served from the cache as
      // a reply of nothing but the client's ID.
      if (n < MIN_ANSWER) return self->next();
      self->answer_.assign(n, 0);
      self->arm();
      asio::async_read(self->socket_, asio::buffer(self->answer_),
                       [self, attempt](const asio::error_code& e2, size_t) {
                         if (!self->current(attempt)) return;
                         if (e2) return self->next();
                         self->finish(std::move(self->answer_));
                       });
    });
  }

  void finish(std::optional<Bytes> answer) {
    if (finished_) return;
    finished_ = true;
    asio::error_code ec;
    timer_.cancel();
    socket_.close(ec);
    auto done = std::move(done_);
    done(std::move(answer));
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<const Bytes> query_;
  std::shared_ptr<const std::vector<Upstream>> upstreams_;
  std::chrono::milliseconds timeout_;
  ForwardDone done_;
  Bytes framed_;
  std::array<std::uint8_t, 2> length_{};
  Bytes answer_;
  size_t index_ = 0;
  unsigned attempt_ = 0;
  bool finished_ = false;
};

}  // namespace

void forward_udp_async(asio::io_context& io, std::shared_ptr<const Bytes> query,
                       std::shared_ptr<const std::vector<Upstream>> upstreams,
                       std::chrono::milliseconds timeout, ForwardDone done) {
  std::make_shared<UdpExchange>(io, std::move(query), std::move(upstreams), timeout, std::move(done))
      ->next();
}

void forward_tcp_async(asio::io_context& io, std::shared_ptr<const Bytes> query,
                       std::shared_ptr<const std::vector<Upstream>> upstreams,
                       std::chrono::milliseconds timeout, ForwardDone done) {
  std::make_shared<TcpExchange>(io, std::move(query), std::move(upstreams), timeout, std::move(done))
      ->next();
}

std::optional<Bytes> forward_blocking(bool tcp, ByteView query,
                                      std::shared_ptr<const std::vector<Upstream>> upstreams,
                                      std::chrono::milliseconds timeout) {
  asio::io_context io;
  std::optional<Bytes> result;
  auto bytes = std::make_shared<const Bytes>(query.begin(), query.end());
  auto done = [&result](std::optional<Bytes> answer) { result = std::move(answer); };
  if (tcp) {
    forward_tcp_async(io, std::move(bytes), std::move(upstreams), timeout, done);
  } else {
    forward_udp_async(io, std::move(bytes), std::move(upstreams), timeout, done);
  }
  io.run();
  return result;
}

std::optional<Bytes> _forward_udp(ByteView query, const std::vector<std::string>& upstreams,
                                  std::chrono::milliseconds timeout) {
  return forward_blocking(false, query, std::make_shared<const std::vector<Upstream>>(parse_upstreams(upstreams)),
                          timeout);
}

std::optional<Bytes> _forward_tcp(ByteView query, const std::vector<std::string>& upstreams,
                                  std::chrono::milliseconds timeout) {
  return forward_blocking(true, query, std::make_shared<const std::vector<Upstream>>(parse_upstreams(upstreams)),
                          timeout);
}

}  // namespace hw::dns
