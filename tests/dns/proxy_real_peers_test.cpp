// POSIX only: the peers (dig, kdig, dnsmasq) are programs of the Linux machine.
// The proxy between real DNS clients (dig, kdig) and a real upstream (dnsmasq) on loopback.
#include <gtest/gtest.h>

#include "dns/proxy.h"
#include "dnsmasq_fixture.h"
#include "log_capture.h"

namespace hw::dns {
namespace {

using namespace hw::dns::test;
using namespace std::chrono_literals;

enum class Edns { none, plain, dnssec };

struct ClientRun {
  std::string out;
  bool ok = false;
};

// One lookup with dig or kdig: transport and EDNS as asked, one try.
ClientRun lookup(const std::string& client, int port, const std::string& name, bool tcp, Edns edns) {
  hw::proc::Argv argv = {program_path(client), "@127.0.0.1", "-p", std::to_string(port), name, "A"};
  if (client == "dig") {
    argv.insert(argv.end(), {"+tries=1", "+time=3", "+nocookie"});
    if (edns == Edns::none) argv.push_back("+noedns");
    if (edns != Edns::none) argv.push_back("+edns=0");
    if (edns == Edns::dnssec) argv.push_back("+dnssec");
  } else {
    argv.insert(argv.end(), {"+retry=0", "+timeout=3", "+nocookie"});
    argv.push_back(edns == Edns::none ? "+noedns" : "+edns=0");
    if (edns == Edns::dnssec) argv.push_back("+dnssec");
  }
  if (tcp) argv.push_back("+tcp");
  hw::proc::RunOptions o;
  o.timeout = 15s;
  auto r = hw::proc::system_runner().run(argv, o);
  return {r.out + r.err, r.ok()};
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    test_log_path();
    if (!program_exists("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
    upstream_ = std::make_unique<Dnsmasq>(
        std::vector<std::string>{"a.test,10.1.0.1", "b.test,10.1.0.2", "x.blocked.test,10.1.0.3"});
    ProxyOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    proxy_ = std::make_unique<DnsProxy>(std::vector<std::string>{"blocked.test", "*.ads.test", "re:^track"},
                                        std::vector<std::string>{upstream_->address()}, false, o);
    proxy_->start();
  }
  std::unique_ptr<Dnsmasq> upstream_;
  std::unique_ptr<DnsProxy> proxy_;
};

TEST_F(RealPeers, ClientsGetAnswersRefusalsAndTheOptRecordTheyAskedFor) {
  int clients = 0;
  for (std::string client : {"dig", "kdig"}) {
    if (!program_exists(client)) continue;
    ++clients;
    for (bool tcp : {false, true}) {
      for (Edns edns : {Edns::none, Edns::plain, Edns::dnssec}) {
        std::string what = client + (tcp ? " tcp" : " udp") + " edns " + std::to_string(static_cast<int>(edns));
        ClientRun ok = lookup(client, proxy_->port(), "a.test", tcp, edns);
        ASSERT_TRUE(ok.ok) << what << "\n" << ok.out;
        EXPECT_TRUE(has(ok.out, "status: NOERROR")) << what << "\n" << ok.out;
        EXPECT_TRUE(has(ok.out, "10.1.0.1")) << what << "\n" << ok.out;

        for (const char* blocked : {"x.blocked.test", "deep.sub.ads.test", "tracker.test"}) {
          ClientRun nx = lookup(client, proxy_->port(), blocked, tcp, edns);
          ASSERT_TRUE(nx.ok) << what << " " << blocked << "\n" << nx.out;
          EXPECT_TRUE(has(nx.out, "status: NXDOMAIN")) << what << "\n" << nx.out;
          // Our own OPT record answers an EDNS query, with DO echoed; none without EDNS.
          bool opt = has(nx.out, "udp: 1232") || has(nx.out, "UDP size: 1232 B");
          EXPECT_EQ(opt, edns != Edns::none) << what << "\n" << nx.out;
          bool do_flag = has(nx.out, "flags: do");
          EXPECT_EQ(do_flag, edns == Edns::dnssec) << what << "\n" << nx.out;
        }
      }
    }
  }
  if (clients == 0) GTEST_SKIP() << "neither dig nor kdig is installed";
  EXPECT_EQ(upstream_->queries_for("x.blocked.test"), 0);  // never forwarded
}

TEST_F(RealPeers, RepeatsComeFromTheCachePerTransportAndEdns) {
  std::string client = program_exists("dig") ? "dig" : (program_exists("kdig") ? "kdig" : "");
  if (client.empty()) GTEST_SKIP() << "neither dig nor kdig is installed";
  int expected = 0;
  for (bool tcp : {false, true}) {
    for (Edns edns : {Edns::none, Edns::plain, Edns::dnssec}) {
      for (int round = 0; round < 3; ++round) {
        ClientRun r = lookup(client, proxy_->port(), "b.test", tcp, edns);
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_TRUE(has(r.out, "10.1.0.2")) << r.out;
      }
      ++expected;  // one upstream exchange per (transport, EDNS) variant, not per lookup
      EXPECT_EQ(upstream_->queries_for("b.test"), expected);
    }
  }
  EXPECT_EQ(proxy_->cache_size(), 6u);
}

}  // namespace
}  // namespace hw::dns
