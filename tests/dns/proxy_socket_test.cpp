// The proxy on real loopback sockets, against in-test upstreams (answering, silent, wrong ID,
// wrong source) and a fake clock for the cache.
#include <gtest/gtest.h>

#include "dns/forward.h"
#include "dns/proxy.h"
#include "dns_test_util.h"
#include "log_capture.h"
#include "net_test_util.h"

namespace hw::dns {
namespace {

using namespace hw::dns::test;
using namespace std::chrono_literals;

class ProxySockets : public ::testing::Test {
 protected:
  ProxySockets() { test_log_path(); }

  // Answering upstreams get a generous time-out (a busy machine must not turn answers into
  // SERVFAIL); tests of silence pass a short one.
  ProxyOptions options(size_t cache_max = 512, std::chrono::milliseconds timeout = 2000ms) {
    ProxyOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.cache_max = cache_max;
    o.cache_ttl = 60s;
    o.forward_timeout = timeout;
    o.clock = &clock;
    return o;
  }
  std::unique_ptr<DnsProxy> started(std::vector<std::string> blocklist, std::vector<std::string> upstreams,
                                    ProxyOptions o) {
    auto p = std::make_unique<DnsProxy>(blocklist, upstreams, false, o);
    p->start();
    return p;
  }
  FakeMonoClock clock;
};

std::uint8_t marker(const Bytes& answer) { return answer.back(); }

TEST_F(ProxySockets, ForwardsAndCachesPerTransport) {
  FakeUpstream up;
  auto p = started({}, {up.address()}, options());
  auto a = udp_ask(p->port(), make_query("www.example.com", 0x0101));
  ASSERT_TRUE(a);
  EXPECT_EQ(marker(*a), 1);
  EXPECT_EQ(get16(*a, 0), 0x0101);
  auto b = tcp_ask(p->port(), make_query("www.example.com", 0x0202));
  ASSERT_TRUE(b);
  EXPECT_EQ(marker(*b), 2);  // its own upstream exchange, over TCP
  EXPECT_EQ(up.udp_queries(), 1);
  EXPECT_EQ(up.tcp_queries(), 1);
  EXPECT_EQ(p->cache_size(), 2u);

  auto c = udp_ask(p->port(), make_query("www.example.com", 0x0303));
  ASSERT_TRUE(c);
  Bytes want = *a;
  want[0] = 0x03;
  want[1] = 0x03;
  EXPECT_EQ(*c, want);  // from the cache, with the new ID
  auto d = tcp_ask(p->port(), make_query("www.example.com", 0x0404));
  ASSERT_TRUE(d);
  EXPECT_EQ(marker(*d), 2);
  EXPECT_EQ(up.udp_queries() + up.tcp_queries(), 2);
}

TEST_F(ProxySockets, EdnsSizeAndDoFlagGetEntriesOfTheirOwn) {
  FakeUpstream up;
  auto p = started({}, {up.address()}, options());
  QuerySpec plain;
  QuerySpec edns = plain;
  edns.edns_size = 1232;
  QuerySpec dnssec = edns;
  dnssec.dnssec_ok = true;
  for (const auto& s : {plain, edns, dnssec, plain, edns, dnssec}) ASSERT_TRUE(udp_ask(p->port(), make_query(s)));
  EXPECT_EQ(up.udp_queries(), 3);
  EXPECT_EQ(p->cache_size(), 3u);
}

TEST_F(ProxySockets, EntriesExpireOnTheInjectedClock) {
  FakeUpstream up;
  auto p = started({}, {up.address()}, options());
  Bytes q = make_query("example.org");
  ASSERT_EQ(marker(*udp_ask(p->port(), q)), 1);
  clock.advance(59s);
  ASSERT_EQ(marker(*udp_ask(p->port(), q)), 1);
  clock.advance(1s);
  EXPECT_EQ(marker(*udp_ask(p->port(), q)), 2);
  EXPECT_EQ(up.udp_queries(), 2);
}

TEST_F(ProxySockets, EvictionDropsTheOldestHalf) {
  FakeUpstream up;
  auto p = started({}, {up.address()}, options(8));
  auto name = [](int i) { return "n" + std::to_string(i) + ".example"; };
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(udp_ask(p->port(), make_query(name(i))));
  EXPECT_EQ(p->cache_size(), 5u);
  int before = up.udp_queries();
  for (int i = 4; i < 9; ++i) ASSERT_TRUE(udp_ask(p->port(), make_query(name(i))));
  EXPECT_EQ(up.udp_queries(), before);  // the newest five are still cached
  ASSERT_TRUE(udp_ask(p->port(), make_query(name(0))));
  EXPECT_EQ(up.udp_queries(), before + 1);  // the oldest went
}

TEST_F(ProxySockets, BlockedNamesNeverReachTheUpstream) {
  FakeUpstream up;
  auto p = started({"ads.example", "re:^track"}, {up.address()}, options());
  p->set_collect_stats(true);
  for (const char* name : {"ads.example", "x.ads.example", "tracker.example.net"}) {
    Bytes q = make_query(name);
    auto r = udp_ask(p->port(), q);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, _build_nxdomain(q)) << name;
    auto t = tcp_ask(p->port(), q);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(*t, _build_nxdomain(q)) << name;
  }
  EXPECT_EQ(up.udp_queries() + up.tcp_queries(), 0);
  EXPECT_EQ(p->cache_size(), 0u);
  auto stats = p->drain_stats();
  EXPECT_EQ((stats[{"ads.example", true}]), 4);
  EXPECT_EQ((stats[{"example.net", true}]), 2);
}

TEST_F(ProxySockets, ABlocklistChangeAppliesWithoutARestart) {
  FakeUpstream up;
  auto p = started({}, {up.address()}, options());
  int port = p->port();
  Bytes q = make_query("late.example");
  ASSERT_EQ(rcode_of(*udp_ask(port, q)), 0);
  p->set_blocklist(std::vector<std::string>{"late.example"});
  EXPECT_EQ(rcode_of(*udp_ask(port, q)), 3);
  EXPECT_EQ(rcode_of(*tcp_ask(port, q)), 3);
  EXPECT_EQ(p->port(), port);
}

TEST_F(ProxySockets, NobodyAnsweringGivesServfailAndCachesNothing) {
  FakeUpstream silent(FakeUpstream::Mode::silent);
  int closed_port = free_port();
  auto p = started({}, {"127.0.0.1:" + std::to_string(closed_port), silent.address()}, options(512, 300ms));
  for (bool tcp : {false, true}) {
    Bytes q = make_query("down.example");
    auto r = tcp ? tcp_ask(p->port(), q) : udp_ask(p->port(), q);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, _build_servfail(q));
  }
  EXPECT_EQ(p->cache_size(), 0u);
  auto r = udp_ask(p->port(), make_query("down.example"));
  ASSERT_TRUE(r);
  EXPECT_EQ(silent.udp_queries(), 2);  // the repeat went to the upstreams again
  EXPECT_EQ(silent.tcp_queries(), 1);
}

TEST_F(ProxySockets, ForeignDatagramsAtTheForwardingSocketAreIgnored) {
  for (auto mode : {FakeUpstream::Mode::wrong_id_first, FakeUpstream::Mode::wrong_source_first}) {
    FakeUpstream up(mode);
    auto p = started({}, {up.address()}, options());
    auto r = udp_ask(p->port(), make_query("example.com", 0x4242));
    ASSERT_TRUE(r);
    EXPECT_EQ(get16(*r, 0), 0x4242);
    EXPECT_EQ(marker(*r), 1);  // the real answer, not the 99 sent first
    auto direct = _forward_udp(make_query("example.net", 0x5151), {up.address()}, 2000ms);
    ASSERT_TRUE(direct);
    EXPECT_EQ(marker(*direct), 2);
  }
}

TEST_F(ProxySockets, UpstreamsAreTriedInOrder) {
  FakeUpstream silent(FakeUpstream::Mode::silent);
  FakeUpstream good;
  auto r = _forward_udp(make_query("example.com"), {"not-an-address", silent.address(), good.address()}, 500ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(silent.udp_queries(), 1);
  auto t = _forward_tcp(make_query("example.com"), {silent.address(), good.address()}, 500ms);
  ASSERT_TRUE(t);
  EXPECT_EQ(silent.tcp_queries(), 1);
  EXPECT_EQ(good.tcp_queries(), 1);
  EXPECT_FALSE(_forward_udp(make_query("example.com"), {silent.address()}, 100ms));
  EXPECT_FALSE(_forward_tcp(make_query("example.com"), {}, 100ms));
}

TEST_F(ProxySockets, Ipv6UpstreamsOverUdpAndTcp) {
  std::unique_ptr<FakeUpstream> up;
  try {
    up = std::make_unique<FakeUpstream>(FakeUpstream::Mode::answer, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  auto p = started({}, {up->address()}, options());
  EXPECT_TRUE(udp_ask(p->port(), make_query("six.example")));
  EXPECT_TRUE(tcp_ask(p->port(), make_query("six.example")));
  EXPECT_EQ(up->udp_queries(), 1);
  EXPECT_EQ(up->tcp_queries(), 1);
}

TEST_F(ProxySockets, StartLogsOnceAndStopReleasesThePort) {
  FakeUpstream up;
  LogCapture log;
  auto p = started({}, {up.address()}, options());
  int port = p->port();
  p->start();  // already running: nothing happens
  EXPECT_EQ(p->port(), port);
  EXPECT_EQ(log.count("DNS proxy listening on 127.0.0.1:" + std::to_string(port) + " (UDP+TCP)\n"), 1)
      << log.text();
  EXPECT_TRUE(udp_ask(port, make_query("a.example")));
  p->stop();
  EXPECT_FALSE(p->running());
  EXPECT_FALSE(udp_ask(port, make_query("a.example"), 300));
  p->stop();  // twice is fine
}

TEST_F(ProxySockets, APortInUseFailsCleanly) {
  FakeUpstream up;
  auto first = started({}, {up.address()}, options());
  int port = first->port();
  for (bool udp_taken : {true, false}) {
    // Taken on one transport only, by a socket without address reuse.
    int fd = -1;
    if (!udp_taken) {
      first->stop();
      fd = open_socket(AF_INET, SOCK_STREAM);
      sockaddr_in at = hw::test::loopback_v4(port);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      ASSERT_EQ(listen(fd, 4), 0);
    }
    LogCapture log;
    ProxyOptions o = options();
    o.port = port;
    DnsProxy second({}, {up.address()}, false, o);
    EXPECT_THROW(second.start(), std::exception);
    EXPECT_FALSE(second.running());
    EXPECT_EQ(log.count("DNS proxy failed to start: "), 1) << log.text();
    EXPECT_EQ(log.count("listening"), 0);
    close_socket(fd);
  }
  // Nothing of the failed attempts stayed bound: a plain socket gets the port.
  int u = open_socket(AF_INET, SOCK_DGRAM);
  sockaddr_in at = hw::test::loopback_v4(port);
  EXPECT_EQ(bind(u, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  close_socket(u);
}

// A socket bound to 127.0.0.1 on our port would receive the machine's queries. Address reuse on
// both sides lets a second UDP socket share a port on Linux, so the proxy's UDP socket must not
// offer it, and a port held that way must make the start fail rather than share.
TEST_F(ProxySockets, NoOtherSocketCanShareTheUdpPort) {
  FakeUpstream up;
  auto reusing_udp = [](int port) {
    int fd = open_socket(AF_INET, SOCK_DGRAM);
    hw::test::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in at = hw::test::loopback_v4(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close_socket(fd);
      return -1;
    }
    return fd;
  };
  auto p = started({}, {up.address()}, options());
  int port = p->port();
  int thief = reusing_udp(port);
  EXPECT_LT(thief, 0) << "a socket with address reuse bound the proxy's UDP port";
  close_socket(thief);
  EXPECT_TRUE(udp_ask(port, make_query("a.example")));

  // The other way round: the port is held first by a socket that offers reuse.
  p->stop();
  int holder = reusing_udp(port);
  ASSERT_GE(holder, 0);
  LogCapture log;
  ProxyOptions o = options();
  o.port = port;
  DnsProxy second({}, {up.address()}, false, o);
  EXPECT_THROW(second.start(), std::exception);
  EXPECT_FALSE(second.running());
  EXPECT_EQ(log.count("DNS proxy failed to start: "), 1) << log.text();
  close_socket(holder);

  // A restart still gets its TCP port back at once, even after served connections.
  DnsProxy third({}, {up.address()}, false, o);
  third.start();
  EXPECT_TRUE(tcp_ask(port, make_query("b.example")));
  third.stop();
  DnsProxy fourth({}, {up.address()}, false, o);
  EXPECT_NO_THROW(fourth.start());
  EXPECT_TRUE(tcp_ask(port, make_query("b.example")));
}

TEST(UpstreamText, AddressesWithAndWithoutPorts) {
  struct Case {
    std::string text;
    bool ok;
    std::string address;
    int port;
  };
  for (const auto& c : std::vector<Case>{{"1.1.1.1", true, "1.1.1.1", 53},
                                         {"127.0.0.1:5399", true, "127.0.0.1", 5399},
                                         {"::1", true, "::1", 53},
                                         {"[::1]:5399", true, "::1", 5399},
                                         {"[::1]", true, "::1", 53},
                                         {"2001:db8::1", true, "2001:db8::1", 53},
                                         {"127.0.0.1:", false, "", 0},
                                         {"127.0.0.1:70000", false, "", 0},
                                         {"[::1]x", false, "", 0},
                                         {"dns.example", false, "", 0},
                                         {"", false, "", 0}}) {
    auto u = parse_upstream(c.text);
    EXPECT_EQ(u.has_value(), c.ok) << c.text;
    if (u && c.ok) {
      EXPECT_EQ(u->address.to_string(), c.address);
      EXPECT_EQ(u->port, c.port);
    }
  }
}

}  // namespace
}  // namespace hw::dns

namespace hw::dns {
namespace {

using namespace hw::dns::test;
using namespace std::chrono_literals;

TEST(ProxyRespond, AnswersOneQueryOverEitherTransportWithoutServing) {
  test_log_path();
  FakeUpstream up;
  ProxyOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.forward_timeout = 2000ms;
  DnsProxy p(std::vector<std::string>{"blocked.example"}, {up.address()}, false, o);
  Bytes q = make_query("www.example.com", 0x0A0A);
  Bytes udp = p._respond(q, false);
  EXPECT_EQ(udp, make_answer(q, 1));
  Bytes tcp = p._respond(q, true);
  EXPECT_EQ(tcp, make_answer(q, 2));
  EXPECT_EQ(p._respond(make_query("www.example.com", 0x0B0B), false)[0], 0x0B);  // cached
  EXPECT_EQ(up.udp_queries() + up.tcp_queries(), 2);
  Bytes blocked = make_query("a.blocked.example");
  EXPECT_EQ(p._respond(blocked, false), _build_nxdomain(blocked));
  DnsProxy silent(std::vector<std::string>{}, {"127.0.0.1:" + std::to_string(free_port())}, false, o);
  EXPECT_EQ(silent._respond(q, false), _build_servfail(q));
}

}  // namespace
}  // namespace hw::dns

namespace hw::dns {
namespace {

using namespace hw::dns::test;
using namespace std::chrono_literals;

// Reloads, statistics drains and queries from different threads at once: every answer is one of
// the two the lists allow, and the last list holds once the reloads stop.
TEST(ProxyConcurrency, BlocklistSwapsWhileServing) {
  test_log_path();
  FakeUpstream up;
  ProxyOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.forward_timeout = 2000ms;
  DnsProxy p(std::vector<std::string>{}, {up.address()}, true, o);
  p.start();
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; !done; ++i) {
      p.set_blocklist(i % 2 ? std::vector<std::string>{"flip.example"} : std::vector<std::string>{"re:^other"});
      (void)p.drain_stats();
      p.set_collect_stats(i % 3 != 0);
    }
  });
  // No ASSERT while the reloader runs: a test that returns early would leave it joinable.
  int refused = 0, answered = 0;
  std::string failure;
  for (int i = 0; i < 300 && failure.empty(); ++i) {
    Bytes q = make_query("flip.example", static_cast<std::uint16_t>(i));
    auto r = (i % 5 == 0) ? tcp_ask(p.port(), q) : udp_ask(p.port(), q);
    if (!r) {
      failure = "no answer to query " + std::to_string(i);
    } else if (get16(*r, 0) != i) {
      failure = "wrong ID in the answer to query " + std::to_string(i);
    } else if (*r == _build_nxdomain(q)) {
      ++refused;
    } else if (rcode_of(*r) != 0) {
      failure = "rcode " + std::to_string(rcode_of(*r)) + " for query " + std::to_string(i);
    } else {
      ++answered;
    }
  }
  done = true;
  reloader.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(refused + answered, 300);
  p.set_blocklist(std::vector<std::string>{"flip.example"});
  EXPECT_EQ(rcode_of(*udp_ask(p.port(), make_query("flip.example"))), 3);
  p.stop();
}

}  // namespace
}  // namespace hw::dns
