// Upstream exchanges on pooled sockets: random IDs and ports, bounded reuse, sockets replaced
// after anything unexpected, and answers taken only from the upstream asked with the ID asked.
// Also what a zero-length TCP answer leads to.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "dns/forward.h"
#include "dns/proxy.h"
#include "dns/upstream_pool.h"
#include "dns_test_util.h"
#include "log_capture.h"
#include "net_test_util.h"

namespace hw::dns {
namespace {

using namespace hw::dns::test;
using namespace std::chrono_literals;

// A UDP and TCP upstream on 127.0.0.1 whose every reply is scripted per query: it records the
// source port and ID each UDP query came with, and sends back whatever `reply` returns (nothing
// for an empty list), from its own socket or from a stranger's.
class ScriptedUpstream {
 public:
  struct Seen {
    int port;
    std::uint16_t id;
  };
  struct Datagram {
    Bytes bytes;
    bool from_stranger = false;
  };
  // n: the number of the query (0 first); returns the datagrams to send back.
  using Script = std::function<std::vector<Datagram>(int n, const Bytes& query)>;
  // TCP: the framed bytes to send back for query n.
  using TcpScript = std::function<Bytes(int n, const Bytes& query)>;

  explicit ScriptedUpstream(Script udp, TcpScript tcp = nullptr) : udp_script_(std::move(udp)), tcp_script_(std::move(tcp)) {
    port_ = free_port();
    Address a = make_address("127.0.0.1", port_);
    udp_ = open_socket(AF_INET, SOCK_DGRAM);
    tcp_ = open_socket(AF_INET, SOCK_STREAM);
    if (bind(udp_, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0 ||
        bind(tcp_, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0 || listen(tcp_, 16) != 0) {
      throw std::runtime_error("scripted upstream cannot bind");
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedUpstream() {
    stop_ = true;
    thread_.join();
    close_socket(udp_);
    close_socket(tcp_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void loop() {
    Bytes buffer(65535);
    int udp_n = 0, tcp_n = 0;
    while (!stop_) {
      unsigned ready = hw::test::wait_any_readable({udp_, tcp_}, 20);
      if (ready == 0) continue;
      if (ready & 1u) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = hw::test::recv_from(udp_, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 2) continue;
        Bytes query(buffer.begin(), buffer.begin() + n);
        {
          std::lock_guard lock(mutex_);
          seen_.push_back({ntohs(from.sin_port), get16(query, 0)});
        }
        for (const Datagram& d : udp_script_(udp_n++, query)) {
          int fd = d.from_stranger ? open_socket(AF_INET, SOCK_DGRAM) : udp_;
          hw::test::send_to(fd, d.bytes.data(), d.bytes.size(), reinterpret_cast<sockaddr*>(&from), len);
          if (d.from_stranger) close_socket(fd);
        }
      }
      if (ready & 2u) {
        int client = accept(tcp_, nullptr, nullptr);
        if (client < 0) continue;
        uint8_t len[2];
        if (read_exact(client, len, 2, 1000)) {
          Bytes query((size_t{len[0]} << 8) | len[1]);
          if (read_exact(client, query.data(), query.size(), 1000) && tcp_script_) {
            Bytes out = tcp_script_(tcp_n++, query);
            send_bytes(client, out.data(), out.size());
          }
        }
        close_socket(client);
      }
    }
  }

  Script udp_script_;
  TcpScript tcp_script_;
  int port_ = 0;
  int udp_ = -1;
  int tcp_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

ScriptedUpstream::Script answer_all() {
  return [](int n, const Bytes& q) { return std::vector<ScriptedUpstream::Datagram>{{make_answer(q, static_cast<uint8_t>(n + 1))}}; };
}

// Runs one UDP exchange to its end on `io` (whose pool lives on between calls).
std::optional<Bytes> exchange(asio::io_context& io, const Bytes& query, const std::string& upstream,
                              std::chrono::milliseconds timeout = 2000ms) {
  std::optional<Bytes> result;
  auto ups = std::make_shared<const std::vector<Upstream>>(parse_upstreams({upstream}));
  forward_udp_async(io, std::make_shared<const Bytes>(query), ups, timeout,
                    [&](std::optional<Bytes> answer) { result = std::move(answer); });
  io.restart();
  io.run();
  return result;
}

TEST(PooledExchanges, SocketsCarryBoundedUsesOnRandomPortsWithRandomIds) {
  ScriptedUpstream up(answer_all());
  asio::io_context io;
  UdpSocketPool& pool = UdpSocketPool::of(io);
  constexpr unsigned USES = 5;
  pool.set_limits(USES, 8);
  constexpr int EXCHANGES = 40;
  for (int i = 0; i < EXCHANGES; ++i) {
    Bytes q = make_query("n" + std::to_string(i) + ".example", 0x1234);  // the same client ID every time
    auto a = exchange(io, q, up.address());
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(*a, make_answer(q, static_cast<uint8_t>(i + 1))) << i;  // the client's ID is back
  }
  auto seen = up.seen();
  ASSERT_EQ(seen.size(), static_cast<size_t>(EXCHANGES));
  std::map<int, int> per_port;
  std::set<std::uint16_t> ids;
  auto [lo, hi] = ephemeral_port_range();
  for (const auto& s : seen) {
    ++per_port[s.port];
    ids.insert(s.id);
    EXPECT_GE(s.port, lo);
    EXPECT_LE(s.port, hi);
  }
  // Each socket carried USES exchanges and was then replaced by one on another port.
  EXPECT_EQ(per_port.size(), static_cast<size_t>(EXCHANGES / USES));
  for (const auto& [port, uses] : per_port) EXPECT_EQ(uses, static_cast<int>(USES)) << port;
  // The upstream never saw the client's ID, and IDs do not repeat in any pattern (16 random bits:
  // a collision or two among 40 is possible, more is not).
  EXPECT_EQ(ids.count(0x1234), 0u);
  EXPECT_GE(ids.size(), static_cast<size_t>(EXCHANGES - 2));
  auto stats = pool.stats();
  EXPECT_EQ(stats.opened, static_cast<size_t>(EXCHANGES / USES));
  EXPECT_EQ(stats.worn, static_cast<size_t>(EXCHANGES / USES));
  EXPECT_EQ(stats.retired, 0u);
  EXPECT_EQ(stats.in_use, 0u);
}

TEST(PooledExchanges, OnlyTheUpstreamAskedWithTheIdAskedIsHeard) {
  // Before the real answer: a datagram with another ID from the upstream's own port, then the
  // answer with the right ID from a stranger's port, then a header-only stub with the right ID.
  ScriptedUpstream up([](int n, const Bytes& q) {
    Bytes wrong_id = make_answer(q, 99);
    wrong_id[1] ^= 0x01;
    Bytes stub(q.begin(), q.begin() + 2);
    return std::vector<ScriptedUpstream::Datagram>{
        {wrong_id}, {make_answer(q, 98), true}, {stub}, {make_answer(q, static_cast<uint8_t>(n + 1))}};
  });
  asio::io_context io;
  UdpSocketPool& pool = UdpSocketPool::of(io);
  Bytes q = make_query("example.com", 0x4242);
  auto a = exchange(io, q, up.address());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, make_answer(q, 1));
  // Someone sent that port something else than the answer: it is not offered again.
  EXPECT_EQ(pool.stats().retired, 1u);
  EXPECT_EQ(pool.stats().idle, 0u);
  auto b = exchange(io, make_query("example.net", 0x4343), up.address());
  ASSERT_TRUE(b);
  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].port, seen[1].port);
}

TEST(PooledExchanges, AStrangersAnswerAloneLeavesTheSocketInUse) {
  // The kernel drops a stranger's datagram at a connected socket; the exchange never sees it.
  ScriptedUpstream up([](int n, const Bytes& q) {
    return std::vector<ScriptedUpstream::Datagram>{{make_answer(q, 98), true}, {make_answer(q, static_cast<uint8_t>(n + 1))}};
  });
  asio::io_context io;
  UdpSocketPool& pool = UdpSocketPool::of(io);
  for (int i = 0; i < 3; ++i) {
    Bytes q = make_query("example.com", static_cast<std::uint16_t>(i));
    auto a = exchange(io, q, up.address());
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, make_answer(q, static_cast<uint8_t>(i + 1)));
  }
  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].port, seen[2].port);
  EXPECT_EQ(pool.stats().opened, 1u);
}

TEST(PooledExchanges, ASocketThatFailedIsReplaced) {
  // The first query is never answered (time-out), the later ones are; the late answer to the
  // first arrives during the second exchange and must not be taken for it.
  Bytes late;
  ScriptedUpstream up([&late](int n, const Bytes& q) {
    std::vector<ScriptedUpstream::Datagram> out;
    if (n == 0) {
      late = make_answer(q, 77);
      return out;
    }
    if (n == 1) out.push_back({late});
    out.push_back({make_answer(q, static_cast<uint8_t>(n + 1))});
    return out;
  });
  asio::io_context io;
  UdpSocketPool& pool = UdpSocketPool::of(io);
  EXPECT_FALSE(exchange(io, make_query("slow.example", 1), up.address(), 200ms));
  EXPECT_EQ(pool.stats().retired, 1u);
  Bytes q = make_query("slow.example", 2);
  auto a = exchange(io, q, up.address());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, make_answer(q, 2));
  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].port, seen[1].port);
  EXPECT_EQ(pool.stats().retired, 2u);  // the late answer was a foreign datagram there

  // A refused port (ICMP unreachable) is a failed socket too, and the next upstream is asked.
  int closed = free_port();
  std::optional<Bytes> result;
  auto ups = std::make_shared<const std::vector<Upstream>>(
      parse_upstreams({"127.0.0.1:" + std::to_string(closed), up.address()}));
  Bytes q3 = make_query("refused.example", 3);
  forward_udp_async(io, std::make_shared<const Bytes>(q3), ups, 2000ms,
                    [&](std::optional<Bytes> answer) { result = std::move(answer); });
  io.restart();
  io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(get16(*result, 0), 3);
  EXPECT_EQ(pool.stats().retired, 3u);
  EXPECT_EQ(pool.stats().idle, 1u);
  EXPECT_EQ(pool.stats().in_use, 0u);
}

TEST(PooledExchanges, ManyAtOnceEachHaveTheirOwnSocket) {
  ScriptedUpstream up(answer_all());
  asio::io_context io;
  UdpSocketPool& pool = UdpSocketPool::of(io);
  constexpr int AT_ONCE = 50;
  auto ups = std::make_shared<const std::vector<Upstream>>(parse_upstreams({up.address()}));
  int answered = 0;
  for (int i = 0; i < AT_ONCE; ++i) {
    Bytes q = make_query("c" + std::to_string(i) + ".example", static_cast<std::uint16_t>(i));
    forward_udp_async(io, std::make_shared<const Bytes>(q), ups, 2000ms, [&answered, i](std::optional<Bytes> a) {
      if (a && get16(*a, 0) == i) ++answered;
    });
  }
  EXPECT_EQ(pool.stats().in_use, static_cast<size_t>(AT_ONCE));
  io.run();
  EXPECT_EQ(answered, AT_ONCE);
  std::set<int> ports;
  for (const auto& s : up.seen()) ports.insert(s.port);
  EXPECT_EQ(ports.size(), static_cast<size_t>(AT_ONCE));
  EXPECT_EQ(pool.stats().idle, static_cast<size_t>(AT_ONCE));
  EXPECT_EQ(pool.stats().in_use, 0u);
}

TEST(TcpForwarding, AZeroLengthAnswerIsNoAnswer) {
  // The first upstream answers with a length prefix of 0 (or a body shorter than a header),
  // the second properly.
  for (Bytes bad : {Bytes{0, 0}, Bytes{0, 2, 0xAB, 0xCD}}) {
    ScriptedUpstream empty(answer_all(), [bad](int, const Bytes&) { return bad; });
    ScriptedUpstream good(answer_all(), [](int n, const Bytes& q) {
      Bytes a = make_answer(q, static_cast<uint8_t>(n + 1)), framed;
      put16(framed, static_cast<uint16_t>(a.size()));
      framed.insert(framed.end(), a.begin(), a.end());
      return framed;
    });
    Bytes q = make_query("empty.example", 0x0C0C);
    auto a = _forward_tcp(q, {empty.address(), good.address()}, 2000ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, make_answer(q, 1));
    EXPECT_FALSE(_forward_tcp(q, {empty.address()}, 2000ms));

    // Through the proxy: SERVFAIL, nothing cached, and never a reply of two bytes.
    test_log_path();
    ProxyOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.forward_timeout = 2000ms;
    DnsProxy p(std::vector<std::string>{}, {empty.address()}, false, o);
    p.start();
    for (std::uint16_t id : {1, 2}) {
      Bytes query = make_query("empty.example", id);
      auto r = tcp_ask(p.port(), query);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, _build_servfail(query));
    }
    EXPECT_EQ(p.cache_size(), 0u);
  }
}

}  // namespace
}  // namespace hw::dns
