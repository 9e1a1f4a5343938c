// The real processes: the harness service stand-in receiving SIGTERM, and `hourwarden
// restore-dns`, each against the fake machine.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "dns/redirect/redirect.h"
#include "fake_machine.h"
#include "process_util.h"
#include "support/free_port.h"

namespace hw::test {
namespace {

int free_port() { return free_loopback_port(); }

bool udp_port_free(int port) {
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(u);
  return ok;
}

long count_lines(const std::string& text, const std::string& suffix) {
  long n = 0;
  size_t pos = 0;
  while ((pos = text.find(suffix + "\n", pos)) != std::string::npos) {
    ++n;
    pos += suffix.size();
  }
  return n;
}

struct Rig {
  FakeMachine m;
  TempDir home;
  int port = free_port();
  Rig() {
    m.resolved(true);
    m.link("enp6s0", {"192.168.1.1"}, {}, "yes");
    m.link("wlp3s0", {"10.0.0.1", "10.0.0.2"}, {"lan"}, "no");
    m.link("tun0", {}, {}, "no");
  }
  std::map<std::string, std::string> env(const std::string& delay = "") const {
    std::map<std::string, std::string> e{
        {"PATH", m.bin().string()},
        {"HW_FAKE_MACHINE", m.state().string()},
        {"HOME", home.path().string()},
        {"HOURWARDEN_DNS_PROXY_PORT", std::to_string(port)},
        {"HOURWARDEN_DNS_UPSTREAMS", "127.0.0.1:" + std::to_string(free_port())},
        {"HOURWARDEN_RESOLV_CONF", m.resolv_conf().string()},
    };
    if (!delay.empty()) e["HW_FAKE_DELAY"] = delay;
    return e;
  }
  ChildProcess harness(const std::string& delay = "") const {
    return ChildProcess({HW_REDIRECT_HARNESS, m.install().string(), m.resolv_conf().string(), "Linux", "blocked.example"},
                        env(delay));
  }
};

TEST(RealProcess, SigtermOrSigintWhileArmedStopsProxyRestoresAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Rig r;
    auto before = r.m.snapshot();
    auto h = r.harness();
    ASSERT_TRUE(h.wait_for_line("ARMED", 30000)) << h.output();
    EXPECT_FALSE(udp_port_free(r.port));
    EXPECT_TRUE(r.m.has_record());
    EXPECT_THAT(r.m.link_dns("wlp3s0"), ::testing::ElementsAre("127.0.0.1"));
    // A real DNS client gets the refusal from the proxy without any upstream.
    auto dig = proc::system_runner().run({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(r.port),
                                          "www.blocked.example", "A", "+tries=1", "+time=3"});
    EXPECT_NE(dig.out.find("status: NXDOMAIN"), std::string::npos) << dig.out;

    h.signal(sig);
    int st = h.wait(30000);
    ASSERT_NE(st, -1) << h.output();
    ASSERT_TRUE(WIFEXITED(st)) << h.output();
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(udp_port_free(r.port));
    EXPECT_FALSE(r.m.has_record());
    EXPECT_EQ(r.m.snapshot(), before);
    EXPECT_EQ(count_lines(h.output(), "System DNS restored"), 1) << h.output();
  }
}

TEST(RealProcess, SigtermDuringApplyStillTearsDownOnce) {
  Rig r;
  auto before = r.m.snapshot();
  auto h = r.harness("0.15");  // every machine command takes a while
  ASSERT_TRUE(h.wait_for_line("APPLYING", 30000)) << h.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // halfway through the links
  ASSERT_EQ(h.output().find("DNS enforcement armed"), std::string::npos) << "the apply ended too early";
  h.signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  h.signal(SIGTERM);  // a second one, while the teardown runs
  int st = h.wait(60000);
  ASSERT_NE(st, -1) << h.output();
  ASSERT_TRUE(WIFEXITED(st)) << h.output();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(udp_port_free(r.port));
  EXPECT_FALSE(r.m.has_record());
  EXPECT_EQ(r.m.snapshot(), before);
  EXPECT_EQ(count_lines(h.output(), "System DNS restored"), 1) << h.output();
}

// An installed build of the real binary: the executable with a data/ folder beside it.
fs::path install_binary(const fs::path& dir) {
  fs::create_directories(dir / "data");
  fs::path exe = dir / "hourwarden";
  std::error_code ec;
  fs::create_hard_link(HW_TEST_BINARY, exe, ec);
  if (ec) fs::copy_file(HW_TEST_BINARY, exe);
  return exe;
}

TEST(RestoreDnsCommand, UndoesARecordAndOtherwiseDoesNothing) {
  Rig r;
  auto before = r.m.snapshot();
  fs::path exe = install_binary(r.m.install());
  ASSERT_TRUE(dns::redirect::install_dns_redirect("127.0.0.1", r.m.ctx()).ok);
  {
    ChildProcess c({exe.string(), "restore-dns"}, r.env());
    int st = c.wait(30000);
    ASSERT_TRUE(WIFEXITED(st)) << c.output();
    EXPECT_EQ(WEXITSTATUS(st), 0) << c.output();
    EXPECT_EQ(count_lines(c.output(), "System DNS restored"), 1) << c.output();
  }
  EXPECT_FALSE(r.m.has_record());
  EXPECT_EQ(r.m.snapshot(), before);
  r.m.clear_calls();
  ChildProcess again({exe.string(), "restore-dns"}, r.env());
  int st = again.wait(30000);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << again.output();
  // Said, and nothing else: the binary alone, without its translation tables, still answers.
  EXPECT_EQ(again.output(), "Nothing to restore.\n");
  EXPECT_THAT(r.m.calls(), ::testing::IsEmpty());
}

TEST(RestoreDnsCommand, WorksBesideARunningService) {
  Rig r;
  auto before = r.m.snapshot();
  fs::path exe = install_binary(r.m.install());
  auto h = r.harness();
  ASSERT_TRUE(h.wait_for_line("ARMED", 30000)) << h.output();
  ChildProcess c({exe.string(), "restore-dns"}, r.env());
  int st = c.wait(30000);
  ASSERT_TRUE(WIFEXITED(st)) << c.output();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(r.m.snapshot(), before);
  EXPECT_FALSE(r.m.has_record());
  h.signal(SIGTERM);  // the service's own teardown then finds nothing left to undo
  st = h.wait(30000);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(r.m.snapshot(), before);
}

}  // namespace
}  // namespace hw::test
