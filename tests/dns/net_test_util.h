#pragma once
// Loopback DNS clients and a scriptable fake upstream for the proxy tests.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/wire.h"

#include <cstring>
#include <stdexcept>

#include "dns_test_util.h"
#include "support/sockets.h"

namespace hw::dns::test {

// One query over UDP from a fresh socket; none when nothing came back within the time-out.
std::optional<Bytes> udp_ask(int port, const Bytes& query, int timeout_ms = 3000,
                             const std::string& host = "127.0.0.1");
// One query over TCP with its length prefix; none when the connection ended without an answer.
std::optional<Bytes> tcp_ask(int port, const Bytes& query, int timeout_ms = 3000);

// One client TCP connection to the proxy, for pipelining: queries go out framed, answers are read
// one at a time.
class TcpConn {
 public:
  explicit TcpConn(int port);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends the queries, each with its length prefix, in one piece; false when the send failed.
  bool send_queries(const std::vector<Bytes>& queries);
  bool send_raw(const Bytes& bytes);
  // The next answer; none when the connection ended or nothing came in time.
  std::optional<Bytes> read_answer(int timeout_ms = 3000);
  // Whether the proxy closed the connection within the time (reads and drops what comes first).
  bool closed_by_peer(int timeout_ms);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A port on `host` free for both UDP and TCP at the moment of asking.
int free_port(const std::string& host = "127.0.0.1");

// Answers every query with one A record 10.0.0.<n>, n counting the queries it answered.
class FakeUpstream {
 public:
  enum class Mode {
    answer,              // answer at once
    silent,              // read and never answer
    wrong_id_first,      // first a datagram with another ID, then the answer
    wrong_source_first,  // first the answer sent from another socket, then the real one
  };
  explicit FakeUpstream(Mode mode = Mode::answer, const std::string& host = "127.0.0.1");
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const;
  int udp_queries() const { return udp_.load(); }
  int tcp_queries() const { return tcp_.load(); }
  // Only names for which this says yes are answered (all when unset).
  void answer_only(std::function<bool(const std::string&)> f);
  // Bytes appended to every answer (a large answer without building records).
  void pad_answers(size_t n) { pad_ = n; }

 private:
  void loop();
  void handle_tcp(int client);
  Bytes answer_for(const Bytes& query);
  bool should_answer(const Bytes& query);

  Mode mode_;
  std::string host_;
  bool v6_ = false;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  int port_ = 0;
  std::atomic<int> udp_{0};
  std::atomic<int> tcp_{0};
  std::atomic<int> answered_{0};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> pad_{0};
  std::mutex filter_mutex_;
  std::function<bool(const std::string&)> filter_;
  std::thread thread_;
};

// Definitions (header-only: only *_test.cpp files are built into the test executable).


namespace detail {

using hw::test::close_socket;
using hw::test::open_socket;
using hw::test::recv_bytes;
using hw::test::send_bytes;
using hw::test::wait_readable;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

inline Address make_address(const std::string& host, int port) {
  Address a;
  if (host.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &s4->sin_addr);
    a.length = sizeof(sockaddr_in);
  }
  return a;
}

inline int bound_port(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

inline bool read_exact(int fd, uint8_t* out, size_t n, int timeout_ms) {
  size_t got = 0;
  while (got < n) {
    if (!wait_readable(fd, timeout_ms)) return false;
    ssize_t r = recv_bytes(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace detail
using namespace detail;

inline std::optional<Bytes> udp_ask(int port, const Bytes& query, int timeout_ms, const std::string& host) {
  Address to = make_address(host, port);
  int fd = open_socket(to.family, SOCK_DGRAM);
  if (fd < 0) return std::nullopt;
  std::optional<Bytes> result;
  if (hw::test::send_to(fd, query.data(), query.size(), reinterpret_cast<sockaddr*>(&to.storage), to.length) >= 0 &&
      wait_readable(fd, timeout_ms)) {
    Bytes buffer(65535);
    ssize_t n = recv_bytes(fd, buffer.data(), buffer.size());
    if (n >= 0) {
      buffer.resize(static_cast<size_t>(n));
      result = std::move(buffer);
    }
  }
  close_socket(fd);
  return result;
}

inline std::optional<Bytes> tcp_ask(int port, const Bytes& query, int timeout_ms) {
  Address to = make_address("127.0.0.1", port);
  int fd = open_socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return std::nullopt;
  std::optional<Bytes> result;
  Bytes framed;
  put16(framed, static_cast<uint16_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  if (connect(fd, reinterpret_cast<sockaddr*>(&to.storage), to.length) == 0 &&
      send_bytes(fd, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size())) {
    uint8_t len[2];
    if (read_exact(fd, len, 2, timeout_ms)) {
      Bytes body((size_t{len[0]} << 8) | len[1]);
      if (read_exact(fd, body.data(), body.size(), timeout_ms)) result = std::move(body);
    }
  }
  close_socket(fd);
  return result;
}

inline TcpConn::TcpConn(int port) {
  Address to = make_address("127.0.0.1", port);
  fd_ = open_socket(AF_INET, SOCK_STREAM);
  connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to.storage), to.length) == 0;
}

inline TcpConn::~TcpConn() {
  if (fd_ >= 0) close_socket(fd_);
}

inline bool TcpConn::send_raw(const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send_bytes(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

inline bool TcpConn::send_queries(const std::vector<Bytes>& queries) {
  Bytes all;
  for (const Bytes& q : queries) {
    put16(all, static_cast<uint16_t>(q.size()));
    all.insert(all.end(), q.begin(), q.end());
  }
  return send_raw(all);
}

inline std::optional<Bytes> TcpConn::read_answer(int timeout_ms) {
  uint8_t len[2];
  if (!read_exact(fd_, len, 2, timeout_ms)) return std::nullopt;
  Bytes body((size_t{len[0]} << 8) | len[1]);
  if (!read_exact(fd_, body.data(), body.size(), timeout_ms)) return std::nullopt;
  return body;
}

inline bool TcpConn::closed_by_peer(int timeout_ms) {
  uint8_t buf[4096];
  while (wait_readable(fd_, timeout_ms)) {
    ssize_t n = recv_bytes(fd_, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

inline int free_port(const std::string& host) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    Address a = make_address(host, 0);
    int u = open_socket(a.family, SOCK_DGRAM);
    if (bind(u, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0) {
      close_socket(u);
      continue;
    }
    int port = bound_port(u);
    Address t = make_address(host, port);
    int s = open_socket(t.family, SOCK_STREAM);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&t.storage), t.length) == 0;
    close_socket(s);
    close_socket(u);
    if (ok) return port;
  }
  throw std::runtime_error("no free port");
}

inline FakeUpstream::FakeUpstream(Mode mode, const std::string& host) : mode_(mode), host_(host) {
  v6_ = host.find(':') != std::string::npos;
  for (int attempt = 0; attempt < 50 && tcp_fd_ < 0; ++attempt) {
    Address a = make_address(host, 0);
    udp_fd_ = open_socket(a.family, SOCK_DGRAM);
    if (udp_fd_ < 0 || bind(udp_fd_, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0) {
      throw std::runtime_error("fake upstream cannot bind " + host + ": " + std::strerror(errno));
    }
    port_ = bound_port(udp_fd_);
    Address t = make_address(host, port_);
    int s = open_socket(t.family, SOCK_STREAM);
#ifndef _WIN32
    // On Windows address reuse would let the port be shared; a fresh port needs nothing there.
    hw::test::set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
    if (bind(s, reinterpret_cast<sockaddr*>(&t.storage), t.length) == 0 && listen(s, 64) == 0) {
      tcp_fd_ = s;
    } else {
      close_socket(s);
      close_socket(udp_fd_);
      udp_fd_ = -1;
    }
  }
  if (tcp_fd_ < 0) throw std::runtime_error("fake upstream: no port");
  thread_ = std::thread([this] { loop(); });
}

inline FakeUpstream::~FakeUpstream() {
  stop_ = true;
  thread_.join();
  close_socket(udp_fd_);
  close_socket(tcp_fd_);
}

inline std::string FakeUpstream::address() const {
  return v6_ ? "[" + host_ + "]:" + std::to_string(port_) : host_ + ":" + std::to_string(port_);
}

inline void FakeUpstream::answer_only(std::function<bool(const std::string&)> f) {
  std::lock_guard lock(filter_mutex_);
  filter_ = std::move(f);
}

inline bool FakeUpstream::should_answer(const Bytes& query) {
  if (mode_ == Mode::silent) return false;
  std::lock_guard lock(filter_mutex_);
  if (!filter_) return true;
  auto q = _parse_qname(query);
  return q && filter_(q.question->name);
}

inline Bytes FakeUpstream::answer_for(const Bytes& query) {
  int n = ++answered_;
  Bytes answer = make_answer(query, static_cast<uint8_t>(n));
  answer.resize(answer.size() + pad_.load(), 0);
  return answer;
}

inline void FakeUpstream::loop() {
  Bytes buffer(65535);
  while (!stop_) {
    unsigned ready = hw::test::wait_any_readable({udp_fd_, tcp_fd_}, 20);
    if (ready == 0) continue;
    if (ready & 1u) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = hw::test::recv_from(udp_fd_, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        ++udp_;
        Bytes query(buffer.begin(), buffer.begin() + n);
        if (should_answer(query)) {
          auto* to = reinterpret_cast<sockaddr*>(&from);
          if (mode_ == Mode::wrong_id_first && query.size() >= 2) {
            Bytes bogus = make_answer(query, 99);
            bogus[0] ^= 0xFF;
            hw::test::send_to(udp_fd_, bogus.data(), bogus.size(), to, len);
          }
          if (mode_ == Mode::wrong_source_first) {
            Bytes bogus = make_answer(query, 99);
            int other = open_socket(from.ss_family, SOCK_DGRAM);
            hw::test::send_to(other, bogus.data(), bogus.size(), to, len);
            close_socket(other);
          }
          Bytes answer = answer_for(query);
          hw::test::send_to(udp_fd_, answer.data(), answer.size(), to, len);
        }
      }
    }
    if (ready & 2u) {
      int client = accept(tcp_fd_, nullptr, nullptr);
      if (client >= 0) {
        handle_tcp(client);
        close_socket(client);
      }
    }
  }
}

inline void FakeUpstream::handle_tcp(int client) {
  uint8_t len[2];
  if (!read_exact(client, len, 2, 1000)) return;
  Bytes query((size_t{len[0]} << 8) | len[1]);
  if (!read_exact(client, query.data(), query.size(), 1000)) return;
  ++tcp_;
  if (!should_answer(query)) {
    // Hold the connection open and silent until the proxy gives up.
    while (!stop_ && !wait_readable(client, 20)) {
    }
    return;
  }
  Bytes answer = answer_for(query);
  Bytes framed;
  put16(framed, static_cast<uint16_t>(answer.size()));
  framed.insert(framed.end(), answer.begin(), answer.end());
  send_bytes(client, framed.data(), framed.size());
}

}  // namespace hw::dns::test
