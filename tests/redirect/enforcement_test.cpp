// DnsEnforcement over the fake machine, with a real proxy on a free loopback port.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns/dns_test_util.h"
#include "dns/enforcement.h"
#include "dns/enforcement_stats.h"
#include "dns/redirect/redirect.h"
#include "dns/redirect/state.h"
#include "fake_machine.h"
#include "foundation/config.h"
#include "support/log_capture.h"

namespace hw::dns {
namespace {

using hw::test::FakeMachine;
using hw::test::read_text;
using hw::test::write_text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

EnforcementOptions options_for(const FakeMachine& m, int port = 0) {
  EnforcementOptions o;
  o.redirect = m.ctx();
  ProxyOptions po = default_proxy_options();
  po.host = "127.0.0.1";
  po.port = port;
  o.proxy = po;
  o.upstreams = std::vector<std::string>{"127.0.0.1:9"};  // never the public fallback
  return o;
}

void one_link(FakeMachine& m) {
  m.resolved(true);
  m.link("enp6s0", {"192.168.1.1"}, {}, "yes");
}

// Holds a UDP port on 127.0.0.1 so that the proxy cannot bind it.
struct PortHolder {
  int fd = -1;
  int port = 0;
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~PortHolder() { release(); }
};

TEST(DnsEnforcement, EmptyListTouchesNothing) {
  FakeMachine m;
  one_link(m);
  DnsEnforcement e(options_for(m));
  e.apply({});
  EXPECT_FALSE(e.armed());
  EXPECT_EQ(e.proxy(), nullptr);
  EXPECT_THAT(m.calls(), IsEmpty());
  EXPECT_FALSE(m.has_record());
}

TEST(DnsEnforcement, ArmReloadDisarm) {
  hw::test::LogCapture log;
  FakeMachine m;
  one_link(m);
  auto before = m.snapshot();
  DnsEnforcement e(options_for(m));
  e.apply({"blocked.example"});
  ASSERT_TRUE(e.armed());
  ASSERT_NE(e.proxy(), nullptr);
  EXPECT_TRUE(e.proxy()->running());
  EXPECT_THAT(m.link_dns("enp6s0"), ElementsAre("127.0.0.1"));
  EXPECT_EQ(log.count("DNS enforcement armed (1 patterns)"), 1);
  auto reply = e.proxy()->_respond(test::make_query("www.blocked.example"), false);
  EXPECT_EQ(test::rcode_of(reply), 3);

  // A changed list while armed reloads the proxy and leaves the machine alone.
  auto first = e.proxy();
  m.clear_calls();
  e.apply({"other.example", "blocked.example", "not a valid pattern ["});
  EXPECT_EQ(e.proxy(), first);
  EXPECT_THAT(m.calls(), IsEmpty());
  EXPECT_EQ(log.count_prefix("DNS blocklist reloaded ("), 1);

  e.apply({});
  EXPECT_FALSE(e.armed());
  EXPECT_FALSE(first->running());
  EXPECT_FALSE(m.has_record());
  EXPECT_EQ(m.snapshot(), before);
  EXPECT_EQ(log.lines().back(), "DNS enforcement disarmed");
}

TEST(DnsEnforcement, OnlyInvalidEntriesStillArm) {
  hw::test::LogCapture log;
  FakeMachine m;
  one_link(m);
  DnsEnforcement e(options_for(m));
  e.apply({"re:("});
  EXPECT_TRUE(e.armed());
  EXPECT_EQ(log.count("DNS enforcement armed (1 patterns)"), 1);
  e.apply({});
}

TEST(DnsEnforcement, PortTakenLogsBothLinesLeavesNothingAndRetries) {
  hw::test::LogCapture log;
  FakeMachine m;
  one_link(m);
  auto before = m.snapshot();
  PortHolder held;
  DnsEnforcement e(options_for(m, held.port));
  e.apply({"blocked.example"});
  EXPECT_FALSE(e.armed());
  EXPECT_EQ(e.proxy(), nullptr);
  EXPECT_EQ(log.count_prefix("DNS proxy failed to start: "), 1);
  EXPECT_EQ(log.count_prefix("DNS enforcement failed to arm: "), 1);
  EXPECT_EQ(m.snapshot(), before);
  EXPECT_FALSE(m.has_record());

  held.release();
  e.apply({"blocked.example"});
  EXPECT_TRUE(e.armed());
  EXPECT_THAT(m.link_dns("enp6s0"), ElementsAre("127.0.0.1"));
  e.apply({});
  EXPECT_EQ(m.snapshot(), before);
}

TEST(DnsEnforcement, NothingToRedirectIsNotArmed) {
  hw::test::LogCapture log;
  FakeMachine m;
  m.resolved(true);  // systemd-resolved, but no link is up
  DnsEnforcement e(options_for(m));
  e.apply({"blocked.example"});
  EXPECT_FALSE(e.armed());
  EXPECT_EQ(log.count("DNS enforcement failed to arm: no network interface could be pointed at 127.0.0.1"), 1);
  EXPECT_EQ(log.count_prefix("DNS enforcement armed"), 0);
  EXPECT_FALSE(m.has_record());
}

TEST(DnsEnforcement, TeardownOnceAndApplyAfterItDoesNothing) {
  hw::test::LogCapture log;
  FakeMachine m;
  one_link(m);
  auto before = m.snapshot();
  DnsEnforcement e(options_for(m));
  e.apply({"blocked.example"});
  auto p = e.proxy();
  e._teardown();
  e._teardown();
  EXPECT_FALSE(p->running());
  EXPECT_EQ(m.snapshot(), before);
  EXPECT_EQ(log.count("System DNS restored"), 1);
  m.clear_calls();
  e.apply({"another.example"});
  e.apply({});
  EXPECT_THAT(m.calls(), IsEmpty());
}

TEST(DnsEnforcement, BlocklistOfConfiguration) {
  hw::test::LogCapture log;
  struct Case {
    const char* config;
    std::vector<std::string> want;
    const char* line;
  } cases[] = {
      {R"({})", {}, nullptr},
      {R"({"DNS_BLOCKLIST": null})", {}, nullptr},
      {R"({"DNS_BLOCKLIST": []})", {}, nullptr},
      {R"({"DNS_BLOCKLIST": ""})", {}, nullptr},
      {R"({"DNS_BLOCKLIST": false})", {}, nullptr},
      {R"({"DNS_BLOCKLIST": 0})", {}, nullptr},
      {R"({"DNS_BLOCKLIST": {}})", {}, nullptr},
      {R"({"DNS_BLOCKLIST": "a.com"})", {}, "DNS_BLOCKLIST is not a list (str); ignoring"},
      {R"({"DNS_BLOCKLIST": 7})", {}, "DNS_BLOCKLIST is not a list (int); ignoring"},
      {R"({"DNS_BLOCKLIST": {"a": 1}})", {}, "DNS_BLOCKLIST is not a list (dict); ignoring"},
      {R"({"DNS_BLOCKLIST": ["a.com", 5, "", "re:^x"]})", {"a.com", "5", "", "re:^x"}, nullptr},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(DnsEnforcement::_blocklist_of(json::parse(c.config)), c.want) << c.config;
    if (c.line) {
      EXPECT_THAT(log.lines(), ElementsAre(c.line));
    } else {
      EXPECT_THAT(log.lines(), IsEmpty()) << c.config;
    }
  }
  struct S {
    const char* config;
    bool on;
  } stats[] = {{R"({})", false}, {R"({"DNS_STATS": false})", false}, {R"({"DNS_STATS": true})", true},
               {R"({"DNS_STATS": "yes"})", true}, {R"({"DNS_STATS": 0})", false}, {R"({"DNS_STATS": [1]})", true}};
  for (const auto& s : stats) EXPECT_EQ(DnsEnforcement::_stats_enabled(json::parse(s.config)), s.on) << s.config;
}

TEST(DnsEnforcement, UpstreamChoiceOrder) {
  FakeMachine m;
  m.resolved(true);
  m.link("enp6s0", {"127.0.0.53", "192.168.1.1"});
  EnforcementOptions o;
  o.redirect = m.ctx();
  {
    hw::test::ScopedEnv none("HOURWARDEN_DNS_UPSTREAMS", nullptr);
    config::init_constants();
    DnsEnforcement e(o);
    EXPECT_THAT(e._pick_upstreams(), ElementsAre("192.168.1.1"));  // the machine's own, live
    redirect::Json rec = json::parse(R"({"os": "Linux", "primary": "127.0.0.1", "links": {"x": ["10.0.0.7", "127.0.0.1"]}})");
    redirect::_save_dns_state(rec, m.ctx());
    EXPECT_THAT(e._pick_upstreams(), ElementsAre("10.0.0.7"));  // recorded before an earlier redirect
    redirect::_delete_dns_state(m.ctx());
    write_text(m.state() / "links" / "enp6s0" / "dns", "127.0.0.1\n");
    EXPECT_THAT(e._pick_upstreams(), ElementsAre("1.1.1.1", "8.8.8.8"));
  }
  {
    hw::test::ScopedEnv fixed("HOURWARDEN_DNS_UPSTREAMS", " 127.0.0.1:5399 , [::1]:5400,, ");
    config::init_constants();
    DnsEnforcement e(o);
    EXPECT_THAT(e._pick_upstreams(), ElementsAre("127.0.0.1:5399", "[::1]:5400"));
  }
  config::init_constants();
}

TEST(DnsEnforcement, StatsSourceFollowsTheCurrentProxy) {
  FakeMachine m;
  one_link(m);
  DnsEnforcement e(options_for(m));
  EnforcementStatsSource source(e);
  EXPECT_FALSE(source.drain().has_value());
  e.apply({"blocked.example"}, /*collect_stats=*/true);
  e.proxy()->_respond(test::make_query("a.blocked.example"), false);
  e.proxy()->_respond(test::make_query("b.blocked.example"), false);
  auto counts = source.drain();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (history::DomainCounts{{{"blocked.example", true}, 2}}));
  EXPECT_TRUE(source.drain()->empty());
  e.apply({"blocked.example"}, /*collect_stats=*/false);
  e.proxy()->_respond(test::make_query("a.blocked.example"), false);
  EXPECT_TRUE(source.drain()->empty());
  e.apply({});
  EXPECT_FALSE(source.drain().has_value());
}

}  // namespace
}  // namespace hw::dns
