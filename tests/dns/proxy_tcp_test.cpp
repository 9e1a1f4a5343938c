// Client TCP connections: every query on a connection is served, answers may overtake each other,
// and a connection is bounded in queries in flight, in idle time and in write time.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dns/proxy.h"
#include "dns_test_util.h"
#ifndef _WIN32
#include "dnsmasq_fixture.h"
#endif
#include "log_capture.h"
#include "net_test_util.h"

namespace hw::dns {
namespace {

using namespace hw::dns::test;
using namespace std::chrono_literals;

class ProxyTcp : public ::testing::Test {
 protected:
  ProxyTcp() { test_log_path(); }
  ProxyOptions options() {
    ProxyOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.forward_timeout = 2000ms;
    o.clock = &clock;
    return o;
  }
  std::unique_ptr<DnsProxy> started(std::vector<std::string> blocklist, std::vector<std::string> upstreams,
                                    ProxyOptions o) {
    auto p = std::make_unique<DnsProxy>(blocklist, upstreams, false, o);
    p->start();
    return p;
  }
  // Waits until the proxy holds `n` client connections (handlers unwind on the serving thread).
  static bool open_connections_become(DnsProxy& p, size_t n, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (p.open_tcp_connections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return p.open_tcp_connections() == n;
  }
  FakeMonoClock clock;
};

TEST_F(ProxyTcp, EveryQueryOnAConnectionIsAnsweredAndAnswersMayOvertake) {
  FakeUpstream up;
  LogCapture log;
  auto p = started({"blocked.example"}, {up.address()}, options());
  TcpConn c(p->port());
  ASSERT_TRUE(c.connected());
  // The forwarded question goes first, the blocked one is answered while it waits upstream.
  Bytes fwd = make_query("www.example.com", 0x1111);
  Bytes nx = make_query("a.blocked.example", 0x2222);
  Bytes fwd_aaaa = make_query("www.example.com", 0x3333, 28);
  ASSERT_TRUE(c.send_queries({fwd, nx, fwd_aaaa}));
  auto first = c.read_answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, _build_nxdomain(nx));
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto a = c.read_answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(rcode_of(*a), 0);
    ids.insert(get16(*a, 0));
  }
  EXPECT_EQ(ids, (std::set<std::uint16_t>{0x1111, 0x3333}));
  // The connection stays open for more: a cached answer, then another round.
  ASSERT_TRUE(c.send_queries({make_query("www.example.com", 0x4444)}));
  auto cached = c.read_answer();
  ASSERT_TRUE(cached);
  EXPECT_EQ(get16(*cached, 0), 0x4444);
  EXPECT_EQ(up.tcp_queries(), 2);

  // Queries cut anywhere, even inside the length prefix, are put back together.
  Bytes stream;
  for (std::uint16_t id = 1; id <= 5; ++id) {
    Bytes q = make_query("x.blocked.example", id);
    put16(stream, static_cast<std::uint16_t>(q.size()));
    stream.insert(stream.end(), q.begin(), q.end());
  }
  for (size_t at = 0; at < stream.size(); at += 7) {
    ASSERT_TRUE(c.send_raw(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                 stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 7, stream.size())))));
    std::this_thread::sleep_for(1ms);
  }
  for (std::uint16_t id = 1; id <= 5; ++id) {
    auto a = c.read_answer();
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(get16(*a, 0), id);  // answered on the spot, so in order
  }
  p->stop();
  EXPECT_EQ(log.count("handler failed"), 0) << log.text();
}

TEST_F(ProxyTcp, AClientThatStopsSendingGetsItsAnswersThenTheEnd) {
  FakeUpstream up;
  LogCapture log;
  auto p = started({"blocked.example"}, {up.address()}, options());
  {
    // Two queries and the end of sending: both answered, then the proxy closes.
    TcpConn c(p->port());
    ASSERT_TRUE(c.send_queries({make_query("one.example", 1), make_query("two.blocked.example", 2)}));
    hw::test::shutdown_write(c.fd());
    std::set<std::uint16_t> ids;
    for (int i = 0; i < 2; ++i) {
      auto a = c.read_answer();
      ASSERT_TRUE(a) << i;
      ids.insert(get16(*a, 0));
    }
    EXPECT_EQ(ids, (std::set<std::uint16_t>{1, 2}));
    EXPECT_TRUE(c.closed_by_peer(3000));
  }
  {
    // One byte and gone: no reply, no log line.
    TcpConn c(p->port());
    ASSERT_TRUE(c.send_raw({0x00}));
    hw::test::shutdown_write(c.fd());
    uint8_t b;
    ASSERT_TRUE(wait_readable(c.fd(), 3000));
    EXPECT_EQ(hw::test::recv_bytes(c.fd(), &b, 1), 0);
  }
  EXPECT_TRUE(open_connections_become(*p, 0, 3s));
  p->stop();
  EXPECT_EQ(log.count("handler failed"), 0) << log.text();
}

// At the bound of queries in flight the proxy stops reading the connection; what it has not read
// waits in the socket, and is served once answers free room.
TEST_F(ProxyTcp, QueriesInFlightPerConnectionAreBounded) {
  FakeUpstream up;
  up.answer_only([](const std::string& name) { return name == "fast.example"; });
  ProxyOptions o = options();
  o.max_tcp_queries_in_flight = 4;
  o.forward_timeout = 700ms;
  auto p = started({"blocked.example"}, {up.address()}, o);
  TcpConn c(p->port());
  std::vector<Bytes> queries;
  for (std::uint16_t i = 0; i < 6; ++i) queries.push_back(make_query("slow" + std::to_string(i) + ".example", i));
  queries.push_back(make_query("x.blocked.example", 100));
  ASSERT_TRUE(c.send_queries(queries));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p->pending_upstream(), 4u);
  EXPECT_FALSE(wait_readable(c.fd(), 0));  // the blocked question behind them is not read yet
  std::set<std::uint16_t> ids;
  for (size_t i = 0; i < queries.size(); ++i) {
    auto a = c.read_answer(5000);
    ASSERT_TRUE(a) << i;
    ids.insert(get16(*a, 0));
    EXPECT_EQ(rcode_of(*a), get16(*a, 0) == 100 ? _RCODE_NXDOMAIN : _RCODE_SERVFAIL);
  }
  EXPECT_EQ(ids.size(), queries.size());
}

TEST_F(ProxyTcp, IdleConnectionsAndSlowQueriesAreClosed) {
  FakeUpstream up;
  LogCapture log;
  ProxyOptions o = options();
  o.tcp_client_timeout = 300ms;
  auto p = started({}, {up.address()}, o);
  TcpConn answered(p->port());
  ASSERT_TRUE(answered.send_queries({make_query("a.example")}));
  ASSERT_TRUE(answered.read_answer());
  TcpConn partial(p->port());
  Bytes q = make_query("b.example");
  Bytes half = {0x00, static_cast<std::uint8_t>(q.size()), q[0], q[1]};
  ASSERT_TRUE(partial.send_raw(half));
  EXPECT_TRUE(answered.closed_by_peer(3000));
  EXPECT_TRUE(partial.closed_by_peer(3000));
  EXPECT_TRUE(open_connections_become(*p, 0, 3s));
  EXPECT_EQ(log.count("handler failed"), 0) << log.text();
}

// A client that sends and never reads must not hold a connection slot for ever: an answer that
// cannot be written within the write time-out ends the connection.
TEST_F(ProxyTcp, AnswersAClientDoesNotTakeEndItsConnection) {
  FakeUpstream up;
  up.pad_answers(60000);
  ProxyOptions o = options();
  o.tcp_write_timeout = 300ms;
  o.tcp_client_timeout = 60s;
  auto p = started({}, {up.address()}, o);
  int fd = hw::test::open_socket(AF_INET, SOCK_STREAM);
  hw::test::set_int_option(fd, SOL_SOCKET, SO_RCVBUF, 1024);
  sockaddr_in to = hw::test::loopback_v4(p->port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Far more answer bytes than the socket buffers on both sides hold.
  Bytes framed;
  for (int i = 0; i < 200; ++i) {
    Bytes q = make_query("big" + std::to_string(i) + ".example", static_cast<std::uint16_t>(i));
    put16(framed, static_cast<std::uint16_t>(q.size()));
    framed.insert(framed.end(), q.begin(), q.end());
  }
  ASSERT_EQ(hw::test::send_bytes(fd, framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
  ASSERT_TRUE(open_connections_become(*p, 1, 1s));
  EXPECT_TRUE(open_connections_become(*p, 0, 10s)) << "a client that never reads still holds its slot";
  hw::test::close_socket(fd);
  EXPECT_GT(up.tcp_queries(), 1);
}

// A failure inside TCP work is logged as a TCP failure and ends only that connection; the same
// for UDP; both transports serve on afterwards.
TEST_F(ProxyTcp, AFailureIsLoggedUnderTheTransportItCameFrom) {
  class FailingClock : public MonoClock {
   public:
    time_point now() override {
      if (fail) throw std::runtime_error("clock unreadable");
      return time_point(std::chrono::seconds(1000));
    }
    std::atomic<bool> fail{false};
  } failing;
  FakeUpstream up;
  LogCapture log;
  ProxyOptions o = options();
  o.clock = &failing;
  auto p = started({}, {up.address()}, o);
  // Cached over both transports, so the next lookups read the clock.
  ASSERT_TRUE(udp_ask(p->port(), make_query("a.example")));
  ASSERT_TRUE(tcp_ask(p->port(), make_query("a.example")));
  failing.fail = true;
  TcpConn c(p->port());
  ASSERT_TRUE(c.send_queries({make_query("a.example")}));
  EXPECT_TRUE(c.closed_by_peer(3000));
  EXPECT_EQ(log.count("DNS TCP handler failed: clock unreadable\n"), 1) << log.text();
  EXPECT_EQ(log.count("DNS UDP handler failed"), 0) << log.text();
  EXPECT_FALSE(udp_ask(p->port(), make_query("a.example"), 500));
  EXPECT_EQ(log.count("DNS UDP handler failed: clock unreadable\n"), 1) << log.text();
  failing.fail = false;
  EXPECT_TRUE(udp_ask(p->port(), make_query("a.example")));
  EXPECT_TRUE(tcp_ask(p->port(), make_query("a.example")));
  EXPECT_EQ(log.count("DNS TCP handler failed"), 1) << log.text();
}

#ifndef _WIN32
// kdig keeps one TCP connection open for several questions, as the C library's resolver does.
// (kdig and dnsmasq are programs of the Linux machine; the Windows build has neither.)
TEST_F(ProxyTcp, KdigAsksSeveralQuestionsOnOneConnection) {
  if (!program_exists("kdig") || !program_exists("dnsmasq")) GTEST_SKIP() << "kdig or dnsmasq is not installed";
  Dnsmasq upstream({"a.test,10.1.0.1", "b.test,10.1.0.2", "c.test,10.1.0.3,fd00::3"});
  auto p = started({"blocked.test"}, {upstream.address()}, options());
  hw::proc::Argv argv = {program_path("kdig"), "@127.0.0.1", "-p", std::to_string(p->port()), "+tcp", "+keepopen",
                         "+retry=0", "+timeout=3", "a.test", "A", "b.test", "A", "x.blocked.test", "A",
                         "c.test", "AAAA"};
  hw::proc::RunOptions ro;
  ro.timeout = 20s;
  auto r = hw::proc::system_runner().run(argv, ro);
  std::string out = r.out + r.err;
  ASSERT_TRUE(r.ok()) << out;
  EXPECT_EQ(out.find("can't receive reply"), std::string::npos) << out;
  for (const char* want : {"10.1.0.1", "10.1.0.2", "fd00::3", "status: NXDOMAIN"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  size_t replies = 0;
  for (size_t pos = out.find(";; ->>HEADER<<-"); pos != std::string::npos; pos = out.find(";; ->>HEADER<<-", pos + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, 4u) << out;
}
#endif

}  // namespace
}  // namespace hw::dns
