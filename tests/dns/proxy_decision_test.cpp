// The socket-free half of the proxy: refusals, statistics, the cache and its bounds.
#include <gtest/gtest.h>

#include "dns/proxy.h"
#include "dns_test_util.h"
#include "log_capture.h"

namespace hw::dns {
namespace {

using namespace hw::dns::test;
using namespace std::chrono_literals;

class ProxyDecision : public ::testing::Test {
 protected:
  ProxyDecision() { test_log_path(); }
  std::unique_ptr<DnsProxy> make(std::vector<std::string> blocklist = {}, size_t cache_max = 512) {
    ProxyOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.cache_max = cache_max;
    o.cache_ttl = 60s;
    o.clock = &clock;
    return std::make_unique<DnsProxy>(blocklist, std::vector<std::string>{"127.0.0.1:9"}, false, o);
  }
  // Asks and, on a miss, lets `marker` be the upstream's answer.
  Bytes ask(DnsProxy& p, const Bytes& q, bool tcp, std::uint8_t marker, bool* hit = nullptr) {
    auto d = p._decide(q, tcp);
    if (hit) *hit = d.reply.has_value();
    if (d.reply) return *d.reply;
    return p._complete(q, d.key, make_answer(q, marker));
  }
  FakeMonoClock clock;
};

TEST_F(ProxyDecision, BlockedNamesGetNxdomainAndAreCountedAsBlocked) {
  auto p = make({"b.example.com"});
  p->set_collect_stats(true);
  Bytes q = make_query("b.example.com");
  auto d = p->_decide(q, false);
  ASSERT_TRUE(d.reply);
  EXPECT_EQ(*d.reply, _build_nxdomain(q));
  for (int i = 0; i < 3; ++i) ask(*p, make_query("a.example.com", static_cast<std::uint16_t>(i)), false, 1);
  EXPECT_EQ(p->drain_stats(), (DnsStats{{{"example.com", false}, 3}, {{"example.com", true}, 1}}));
  EXPECT_TRUE(p->drain_stats().empty());
  EXPECT_EQ(p->cache_size(), 1u);  // the blocked name was never cached
}

TEST_F(ProxyDecision, StatisticsSwitch) {
  auto p = make({"b.example.com"});
  ask(*p, make_query("a.example.com"), false, 1);
  EXPECT_TRUE(p->drain_stats().empty());  // off when created
  p->set_collect_stats(true);
  ask(*p, make_query("x.a.example.co.uk"), false, 1);
  ask(*p, make_query("b.example.com"), false, 1);
  p->set_collect_stats(false);  // discards the tally
  p->set_collect_stats(true);
  EXPECT_TRUE(p->drain_stats().empty());
  // Cache hits are counted too; unreadable queries are not.
  ask(*p, make_query("a.example.com"), false, 1);
  Bytes bad = make_query("a.example.com");
  bad[12] = 0xC0;
  p->_decide(bad, false);
  EXPECT_EQ(p->drain_stats(), (DnsStats{{{"example.com", false}, 1}}));
}

TEST_F(ProxyDecision, UnreadableQueriesAreRefusedUntouched) {
  auto p = make();
  p->set_collect_stats(true);
  Bytes five = {1, 2, 3, 4, 5};
  EXPECT_EQ(*p->_decide(five, false).reply, five);
  Bytes cut = make_query("example.com");
  cut.resize(cut.size() - 3);
  EXPECT_EQ(*p->_decide(cut, true).reply, _build_nxdomain(cut));
  EXPECT_EQ(p->cache_size(), 0u);
  EXPECT_TRUE(p->drain_stats().empty());
}

TEST_F(ProxyDecision, HitsCarryTheNewIdAndNothingElseChanges) {
  auto p = make();
  Bytes first = make_query("example.com", 0x1111);
  Bytes answer = ask(*p, first, false, 7);
  bool hit = false;
  Bytes again = ask(*p, make_query("example.com", 0x2222), false, 8, &hit);
  EXPECT_TRUE(hit);
  Bytes want = answer;
  want[0] = 0x22;
  want[1] = 0x22;
  EXPECT_EQ(again, want);
  // Whatever an upstream says is stored, its NXDOMAIN included; a missing answer is not.
  Bytes q = make_query("gone.example");
  auto d = p->_decide(q, false);
  p->_complete(q, d.key, make_answer(q, 1, 3));
  EXPECT_TRUE(p->_decide(q, false).reply);
  Bytes q2 = make_query("down.example");
  auto d2 = p->_decide(q2, false);
  EXPECT_EQ(p->_complete(q2, d2.key, std::nullopt), _build_servfail(q2));
  EXPECT_FALSE(p->_decide(q2, false).reply);
}

TEST_F(ProxyDecision, KeySeparatesTypeTransportAndEdns) {
  auto p = make();
  QuerySpec s;
  s.name = "example.com";
  std::vector<std::pair<QuerySpec, bool>> variants;
  auto add = [&](auto change, bool tcp) {
    QuerySpec v = s;
    change(v);
    variants.push_back({v, tcp});
  };
  add([](QuerySpec&) {}, false);
  add([](QuerySpec&) {}, true);
  add([](QuerySpec& v) { v.qtype = 28; }, false);
  add([](QuerySpec& v) { v.edns_size = 1232; }, false);
  add([](QuerySpec& v) { v.edns_size = 4096; }, false);
  add([](QuerySpec& v) { v.edns_size = 1232; v.dnssec_ok = true; }, false);
  add([](QuerySpec& v) { v.edns_size = 1232; }, true);
  add([](QuerySpec& v) { v.name = "EXAMPLE.com.example"; }, false);
  for (size_t i = 0; i < variants.size(); ++i) {
    bool hit = true;
    ask(*p, make_query(variants[i].first), variants[i].second, static_cast<std::uint8_t>(i), &hit);
    EXPECT_FALSE(hit) << "variant " << i;
  }
  EXPECT_EQ(p->cache_size(), variants.size());
  // Sizes below 512 share the entry of 512; the name's letter case does not matter.
  QuerySpec small = s;
  small.edns_size = 100;
  QuerySpec at512 = s;
  at512.edns_size = 512;
  ask(*p, make_query(small), false, 50);
  bool hit = false;
  ask(*p, make_query(at512), false, 51, &hit);
  EXPECT_TRUE(hit);
  QuerySpec upper = s;
  upper.name = "Example.COM";
  ask(*p, make_query(upper), false, 52, &hit);
  EXPECT_TRUE(hit);
}

TEST_F(ProxyDecision, EntriesExpireAfterTheirSixtySeconds) {
  auto p = make();
  Bytes q = make_query("example.com");
  ask(*p, q, false, 1);
  bool hit = false;
  clock.advance(59999ms);
  ask(*p, q, false, 2, &hit);
  EXPECT_TRUE(hit);
  clock.advance(1ms);  // expiry at or before now: gone
  Bytes fresh = ask(*p, q, false, 3, &hit);
  EXPECT_FALSE(hit);
  EXPECT_EQ(fresh.back(), 3);
  EXPECT_EQ(p->cache_size(), 1u);
}

TEST_F(ProxyDecision, AFullCacheDropsTheOldestHalfAtOnce) {
  auto p = make();
  auto name = [](int i) { return "n" + std::to_string(i) + ".example"; };
  for (int i = 0; i < 512; ++i) ask(*p, make_query(name(i)), false, 1);
  EXPECT_EQ(p->cache_size(), 512u);
  // Re-storing a present key keeps its place: n0 stays the oldest.
  Bytes q0 = make_query(name(0));
  auto d = p->_decide(q0, false);
  ASSERT_TRUE(d.reply);
  ask(*p, make_query("n512.example"), false, 1);
  EXPECT_EQ(p->cache_size(), 257u);
  for (int i : {0, 1, 255}) {
    auto dd = p->_decide(make_query(name(i)), false);
    EXPECT_FALSE(dd.reply) << name(i);
  }
  for (int i : {256, 300, 511, 512}) {
    auto dd = p->_decide(make_query(name(i)), false);
    EXPECT_TRUE(dd.reply) << name(i);
  }
}

TEST_F(ProxyDecision, AnExpiredEntryReentersAtTheEnd) {
  auto p = make({}, 4);
  auto name = [](int i) { return "n" + std::to_string(i) + ".example"; };
  ask(*p, make_query(name(0)), false, 1);
  clock.advance(30s);
  for (int i = 1; i < 4; ++i) ask(*p, make_query(name(i)), false, 1);
  clock.advance(30s);  // n0 expired, the rest not
  ask(*p, make_query(name(0)), false, 2);  // removed on lookup, stored again at the end
  ask(*p, make_query(name(4)), false, 1);  // full: the two oldest (n1, n2) go
  EXPECT_FALSE(p->_decide(make_query(name(1)), false).reply);
  EXPECT_FALSE(p->_decide(make_query(name(2)), false).reply);
  EXPECT_TRUE(p->_decide(make_query(name(0)), false).reply);
  EXPECT_TRUE(p->_decide(make_query(name(3)), false).reply);
}

TEST_F(ProxyDecision, ABlocklistChangeEmptiesTheCacheAndApplies) {
  auto p = make({"old.example"});
  ask(*p, make_query("new.example"), false, 1);
  ASSERT_EQ(p->cache_size(), 1u);
  LogCapture log;
  p->set_blocklist(std::vector<std::string>{"new.example", "printer", "re:^ads", "*.x.example"});
  EXPECT_EQ(p->cache_size(), 0u);
  EXPECT_EQ(log.count("DNS blocklist reloaded (3 patterns)\n"), 1) << log.text();
  EXPECT_EQ(*p->_decide(make_query("a.new.example"), false).reply, _build_nxdomain(make_query("a.new.example")));
  EXPECT_FALSE(p->_decide(make_query("old.example"), false).reply);
  p->set_blocklist(hw::json::Json::array({42, "old.example"}));
  EXPECT_EQ(log.count("DNS blocklist reloaded (1 patterns)\n"), 1) << log.text();
}

// A program asking for endless unique names must not grow the tally: past the bound of domains
// only domains already held are counted, and the drain says how many queries went uncounted.
TEST_F(ProxyDecision, TheStatisticsTallyIsBoundedBetweenDrains) {
  auto p = make({"blocked.example"});
  p->set_collect_stats(true);
  constexpr int BOUND = 10000;
  auto unique = [](int i) { return "host.d" + std::to_string(i) + ".example"; };
  for (int i = 0; i < BOUND; ++i) (void)p->_decide(make_query(unique(i)), false);
  LogCapture log;
  // Full: new domains are not counted, blocked or not; domains held still are, under either flag.
  for (int i = BOUND; i < BOUND + 250; ++i) (void)p->_decide(make_query(unique(i)), false);
  (void)p->_decide(make_query("x.blocked.example"), false);
  (void)p->_decide(make_query("again.d7.example"), false);
  p->set_blocklist(std::vector<std::string>{"d8.example"});
  (void)p->_decide(make_query("d8.example"), false);
  DnsStats taken = p->drain_stats();
  EXPECT_EQ(taken.size(), static_cast<size_t>(BOUND) + 1);
  EXPECT_EQ((taken[{"d7.example", false}]), 2);
  EXPECT_EQ((taken[{"d8.example", true}]), 1);
  EXPECT_EQ(taken.count({"d10000.example", false}), 0u);
  EXPECT_EQ(taken.count({"blocked.example", true}), 0u);
  EXPECT_EQ(log.count("DNS statistics: 251 queries went uncounted since the last collection "
                      "(tally full at 10000 domains)\n"),
            1)
      << log.text();
  // An empty tally again: new domains count, and a drain that dropped nothing says nothing.
  (void)p->_decide(make_query(unique(BOUND + 1)), false);
  EXPECT_EQ(p->drain_stats(), (DnsStats{{{"d10001.example", false}, 1}}));
  EXPECT_EQ(log.count("DNS statistics:"), 1) << log.text();
}

// The names browsers probe before routing around the local resolver are refused while the
// proxy runs, whatever the blocklist holds, and are no entries of the user's.
TEST_F(ProxyDecision, BypassSignalsAreRefusedUnlessSwitchedOff) {
  for (bool on : {true, false}) {
    ProxyOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.clock = &clock;
    o.bypass_signals = on;
    DnsProxy p(std::vector<std::string>{}, std::vector<std::string>{"127.0.0.1:9"}, false, o);
    for (const char* name : {"use-application-dns.net", "mask.icloud.com", "MASK-H2.icloud.com"}) {
      for (bool tcp : {false, true}) {
        QuerySpec s;
        s.name = name;
        s.qtype = 28;
        s.edns_size = 1232;
        Bytes q = make_query(s);
        auto d = p._decide(q, tcp);
        EXPECT_EQ(d.reply.has_value(), on) << name;
        if (on && d.reply) EXPECT_EQ(*d.reply, _build_nxdomain(q)) << name;
      }
    }
    // Only the exact names: their neighbours are ordinary names.
    for (const char* name : {"www.use-application-dns.net", "icloud.com", "x.mask.icloud.com"}) {
      EXPECT_FALSE(p._decide(make_query(name), false).reply) << name;
    }
  }
  ProxyOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  DnsProxy p(std::vector<std::string>{}, std::vector<std::string>{"127.0.0.1:9"}, false, o);
  LogCapture log;
  p.set_blocklist(std::vector<std::string>{"example.com"});
  EXPECT_EQ(log.count("DNS blocklist reloaded (1 patterns)\n"), 1) << log.text();
}

TEST_F(ProxyDecision, CacheBoundsOfZeroAndOneStillBound) {
  auto none = make({}, 0);
  ask(*none, make_query("a.example"), false, 1);
  EXPECT_EQ(none->cache_size(), 0u);
  auto one = make({}, 1);
  ask(*one, make_query("a.example"), false, 1);
  ask(*one, make_query("b.example"), false, 1);
  EXPECT_EQ(one->cache_size(), 1u);
}

}  // namespace
}  // namespace hw::dns

namespace hw::dns {
namespace {

TEST(ProxyUpstreams, AnEmptyListMeansTheDefaultResolvers) {
  ProxyOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  DnsProxy p(std::vector<std::string>{}, std::vector<std::string>{}, false, o);
  ASSERT_EQ(p.upstreams()->size(), 2u);
  EXPECT_EQ((*p.upstreams())[0].address.to_string(), "1.1.1.1");
  EXPECT_EQ((*p.upstreams())[1].address.to_string(), "8.8.8.8");
  EXPECT_EQ((*p.upstreams())[1].port, 53);
  EXPECT_EQ(default_upstreams(), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
}

}  // namespace
}  // namespace hw::dns
