// A flood of queries that no upstream answers must not grow threads, descriptors or memory, and
// must not delay blocked and cached answers.
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "dns/proxy.h"
#include "dns_test_util.h"
#include "log_capture.h"
#include "net_test_util.h"
#include "support/process_stats.h"

namespace hw::dns {
namespace {

using namespace hw::dns::test;
using namespace std::chrono_literals;

using hw::test::close_socket;
using hw::test::open_socket;

using hw::test::rss_kib;
using hw::test::thread_count;

using hw::test::SYSTEM_THREADS;
#ifdef _WIN32
// Every socket call under Wine is a trip through wineserver: a smaller flood, still many times
// the cap, keeps the test within its time.
constexpr int FLOOD_QUERIES = 5000;
#else
constexpr int FLOOD_QUERIES = 20000;
#endif

// Under AddressSanitizer freed memory sits in a quarantine of up to 256 MiB, and
// ThreadSanitizer keeps shadow memory and a history per thread, so resident memory says nothing
// about growth under either.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_IS_MEASURABLE = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool MEMORY_IS_MEASURABLE = false;
#else
constexpr bool MEMORY_IS_MEASURABLE = true;
#endif
#else
constexpr bool MEMORY_IS_MEASURABLE = true;
#endif

constexpr size_t PENDING_CAP = 256;
constexpr size_t TCP_CAP = 32;

class Flood : public ::testing::Test {
 protected:
  void SetUp() override {
    test_log_path();
    upstream_.answer_only([](const std::string& name) { return name == "cached.example"; });
    ProxyOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    // Nothing the upstream ignores comes back, and nothing cached expires, during the test, however
    // slow the machine.
    o.forward_timeout = 600s;
    o.cache_ttl = 600s;
    o.max_pending_upstream = PENDING_CAP;
    o.max_tcp_connections = TCP_CAP;
    o.tcp_client_timeout = 400ms;
    proxy_ = std::make_unique<DnsProxy>(std::vector<std::string>{"blocked.example"},
                                        std::vector<std::string>{upstream_.address()}, false, o);
    proxy_->start();
    cached_udp_ = udp_ask(proxy_->port(), make_query("cached.example", 1));
    cached_tcp_ = tcp_ask(proxy_->port(), make_query("cached.example", 1));
    ASSERT_TRUE(cached_udp_ && cached_tcp_);
    ASSERT_EQ(rcode_of(*cached_udp_), 0);
    ASSERT_EQ(rcode_of(*cached_tcp_), 0);
  }

  // Blocked and cached names answer over both transports; a miss gets SERVFAIL while the cap is full.
  void expect_served(std::uint16_t id) {
    int port = proxy_->port();
    Bytes blocked = make_query("x.blocked.example", id);
    Bytes cached = make_query("cached.example", id);
    for (bool tcp : {false, true}) {
      auto b = tcp ? tcp_ask(port, blocked) : udp_ask(port, blocked);
      ASSERT_TRUE(b) << "blocked, tcp=" << tcp;
      EXPECT_EQ(*b, _build_nxdomain(blocked));
      auto c = tcp ? tcp_ask(port, cached) : udp_ask(port, cached);
      ASSERT_TRUE(c) << "cached, tcp=" << tcp;
      Bytes want = tcp ? *cached_tcp_ : *cached_udp_;
      want[0] = static_cast<std::uint8_t>(id >> 8);
      want[1] = static_cast<std::uint8_t>(id & 0xFF);
      EXPECT_EQ(*c, want) << "cached, tcp=" << tcp;
    }
  }

  // `connections` clients each send `queries` questions for names nobody answers on one
  // connection, without reading, while others are served.
  void pipelined_flood(int connections, int queries) {
    const size_t threads_before = thread_count();
    const long rss_before = rss_kib();
    std::vector<std::unique_ptr<TcpConn>> conns;
    for (int c = 0; c < connections; ++c) {
      conns.push_back(std::make_unique<TcpConn>(proxy_->port()));
      ASSERT_TRUE(conns.back()->connected());
    }
    std::vector<std::thread> senders;
    std::atomic<long> sent{0};
    for (int c = 0; c < connections; ++c) {
      senders.emplace_back([&, c] {
        int fd = conns[c]->fd();
        hw::test::set_nonblocking(fd);
        for (int i = 0; i < queries; ++i) {
          Bytes q = make_query("miss" + std::to_string(c) + "-" + std::to_string(i) + ".example",
                               static_cast<std::uint16_t>(i));
          Bytes framed;
          put16(framed, static_cast<std::uint16_t>(q.size()));
          framed.insert(framed.end(), q.begin(), q.end());
          size_t off = 0;
          while (off < framed.size()) {
            ssize_t n = hw::test::send_bytes(fd, framed.data() + off, framed.size() - off, true);
            if (n > 0) {
              off += static_cast<size_t>(n);
              continue;
            }
            if (n < 0 && hw::test::would_block() && hw::test::wait_writable(fd, 1000)) continue;
            return;  // the proxy stopped reading (or closed): this client is as far as it gets
          }
          ++sent;
        }
      });
    }
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(200ms);
    // Every client connection holds at most its bound of questions upstream, all of them the cap.
    const size_t per_connection = ProxyOptions{}.max_tcp_queries_in_flight;
    EXPECT_LE(proxy_->pending_upstream(), std::min(PENDING_CAP, per_connection * static_cast<size_t>(connections)));
    if (connections == 1) EXPECT_EQ(proxy_->pending_upstream(), per_connection);
    if (connections * per_connection >= PENDING_CAP) EXPECT_EQ(proxy_->pending_upstream(), PENDING_CAP);
    EXPECT_LE(proxy_->open_tcp_connections(), TCP_CAP);
    expect_served(0x6666);
    EXPECT_LE(thread_count(), threads_before + SYSTEM_THREADS);
    if (MEMORY_IS_MEASURABLE) EXPECT_LT(rss_kib() - rss_before, 16 * 1024) << sent << " questions sent";
  }

  FakeUpstream upstream_;
  std::unique_ptr<DnsProxy> proxy_;
  std::optional<Bytes> cached_udp_;
  std::optional<Bytes> cached_tcp_;
};

TEST_F(Flood, UnansweredMissesAreCappedAndTheRestIsServedAtOnce) {
  const size_t threads_before = thread_count();
  const std::optional<size_t> fds_before = hw::test::descriptor_count();
  const long rss_before = rss_kib();

  int fd = open_socket(AF_INET, SOCK_DGRAM);
  hw::test::set_int_option(fd, SOL_SOCKET, SO_RCVBUF, 4 << 20);
  sockaddr_in to = hw::test::loopback_v4(proxy_->port());
  size_t servfails = 0, others = 0;
  auto drain = [&](int wait_ms) {
    uint8_t buf[1024];
    while (wait_readable(fd, wait_ms)) {
      ssize_t n = hw::test::recv_bytes(fd, buf, sizeof buf);
      if (n < 12) break;
      ((buf[3] & 0x0F) == _RCODE_SERVFAIL ? servfails : others)++;
    }
  };
  constexpr int QUERIES = FLOOD_QUERIES;
  for (int i = 0; i < QUERIES; ++i) {
    Bytes q = make_query("miss" + std::to_string(i) + ".example", static_cast<std::uint16_t>(i));
    hw::test::send_to(fd, q.data(), q.size(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (i % 200 == 199) drain(0);
    if (i == QUERIES / 2) {
      // Mid-flood, with every upstream slot taken by an exchange that will not end for a
      // minute. (Let the proxy's receive queue empty first: a full queue drops datagrams.)
      drain(50);
      ASSERT_EQ(proxy_->pending_upstream(), PENDING_CAP);
      expect_served(0x7777);
    }
  }
  drain(500);
  close_socket(fd);

  expect_served(0x8888);
  // Exactly the cap went upstream; every other miss was refused on the spot, none answered.
  EXPECT_EQ(proxy_->pending_upstream(), PENDING_CAP);
  EXPECT_EQ(static_cast<size_t>(upstream_.udp_queries()), PENDING_CAP + 1);  // + the warm-up
  EXPECT_EQ(upstream_.tcp_queries(), 1);
  EXPECT_EQ(others, 0u);
  EXPECT_GT(servfails, 0u);
  EXPECT_LE(servfails, static_cast<size_t>(QUERIES) - PENDING_CAP);
  EXPECT_EQ(proxy_->cache_size(), 2u);
  // Flat: no thread per query, one socket per waiting exchange at most, memory within a few MiB.
  EXPECT_LE(thread_count(), threads_before + SYSTEM_THREADS);
  if (fds_before) {
    EXPECT_LE(*hw::test::descriptor_count(), *fds_before + PENDING_CAP + 4);
  } else {
    std::cout << "[   NOTE   ] descriptors not counted: the system does not tell this process its handle count "
                 "(Wine's GetProcessHandleCount reports none)\n";
  }
  if (MEMORY_IS_MEASURABLE) EXPECT_LT(rss_kib() - rss_before, 16 * 1024);

  proxy_->stop();
  // The listening sockets are gone and no exchange is left.
  if (fds_before) EXPECT_LT(*hw::test::descriptor_count(), *fds_before);
}

TEST_F(Flood, IdleTcpConnectionsAreCappedAndReaped) {
  const size_t threads_before = thread_count();
  sockaddr_in to = hw::test::loopback_v4(proxy_->port());
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = open_socket(AF_INET, SOCK_STREAM);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) idle.push_back(fd);
    else close_socket(fd);
  }
  // Past the cap connections are closed by the proxy; the accepted ones are reaped after their time-out.
  size_t closed_by_proxy = 0;
  for (int fd : idle) {
    uint8_t b;
    if (wait_readable(fd, 3000) && hw::test::recv_bytes(fd, &b, 1) <= 0) ++closed_by_proxy;
  }
  EXPECT_LE(proxy_->open_tcp_connections(), TCP_CAP);
  EXPECT_EQ(closed_by_proxy, idle.size());
  for (int fd : idle) close_socket(fd);
  // The last closed connections give their slots back as their handlers unwind.
  for (int i = 0; i < 300 && proxy_->open_tcp_connections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proxy_->open_tcp_connections(), 0u);
  EXPECT_LE(thread_count(), threads_before + SYSTEM_THREADS);
  expect_served(0x9999);
}

TEST_F(Flood, OnePipelinedConnectionThatNeverReads) { pipelined_flood(1, 10000); }

TEST_F(Flood, ManyPipelinedConnectionsThatNeverRead) { pipelined_flood(20, 10000); }

}  // namespace
}  // namespace hw::dns
