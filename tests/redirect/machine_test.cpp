// The redirect against the stateful fake machine: what it records, what it changes, and that the
// rollback leaves every setting exactly as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "dns/redirect/backends.h"
#include "dns/redirect/redirect.h"
#include "dns/redirect/state.h"
#include "fake_machine.h"
#include "support/log_capture.h"

namespace hw::dns::redirect {
namespace {

using hw::test::FakeMachine;
using hw::test::read_text;
using hw::test::write_text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A runner that lets `budget` commands through and then fails every further one to start, the
// way a machine behaves when the command vanished halfway.
class CutRunner : public proc::Runner {
 public:
  explicit CutRunner(int budget) : budget_(budget) {}
  proc::RunResult run(const proc::Argv& argv, const proc::RunOptions& o) override {
    if (budget_-- <= 0) {
      proc::RunResult r;
      r.error = "[Errno 2] No such file or directory: '" + argv[0] + "'";
      return r;
    }
    return proc::system_runner().run(argv, o);
  }
  std::shared_ptr<proc::Child> spawn(const proc::Argv& a, const std::optional<proc::Env>& e, std::string& err) override {
    return proc::system_runner().spawn(a, e, err);
  }

 private:
  int budget_;
};

void three_links(FakeMachine& m) {
  m.resolved(true);
  m.link("enp6s0", {"192.168.1.1", "fd00::1"}, {}, "yes");
  m.link("wlp3s0", {"10.0.0.1"}, {"lan"}, "no");
  m.link("tun0", {}, {}, "no");
}

TEST(LinuxResolvectl, InstallRecordsEveryLinkAndRestoreIsExact) {
  hw::test::LogCapture log;
  FakeMachine m;
  three_links(m);
  auto before = m.snapshot();
  auto r = install_dns_redirect("127.0.0.1", m.ctx());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(m.link_dns("enp6s0"), ElementsAre("127.0.0.1"));
  EXPECT_THAT(m.link_dns("tun0"), ElementsAre("127.0.0.1"));
  Json rec = _load_dns_state(m.ctx());
  EXPECT_EQ(rec["os"], "Linux");
  EXPECT_EQ(rec["links"]["enp6s0"], Json::array({"192.168.1.1", "fd00::1"}));
  EXPECT_EQ(rec["link_settings"]["wlp3s0"]["domains"], Json::array({"lan"}));
  EXPECT_EQ(rec["link_settings"]["wlp3s0"]["default_route"], "no");
  EXPECT_EQ(log.count("System DNS redirected to 127.0.0.1"), 1);
  EXPECT_THAT(current_upstream_dns(m.ctx()), ElementsAre("192.168.1.1", "fd00::1", "10.0.0.1"));
  auto sum = dns_state_summary(m.ctx());
  EXPECT_TRUE(sum.armed);
  EXPECT_EQ(sum.primary, "127.0.0.1");
  EXPECT_THAT(sum.recorded, ElementsAre("192.168.1.1", "fd00::1", "10.0.0.1"));
  // While redirected, the live view never shows the proxy itself.
  EXPECT_THAT(read_system_dns(m.ctx()), IsEmpty());

  restore_dns_redirect(m.ctx());
  EXPECT_EQ(m.snapshot(), before);
  EXPECT_FALSE(m.has_record());
  EXPECT_EQ(log.count("System DNS restored"), 1);
  EXPECT_FALSE(dns_state_summary(m.ctx()).armed);
  EXPECT_THAT(current_upstream_dns(m.ctx()), IsEmpty());

  // A second restore does nothing and logs nothing.
  m.clear_calls();
  log.clear();
  restore_dns_redirect(m.ctx());
  EXPECT_THAT(m.calls(), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(LinuxResolvectl, ReadSystemDnsSkipsLoopback) {
  FakeMachine m;
  m.resolved(true);
  m.link("enp6s0", {"127.0.0.53", "192.168.1.1", "::1"});
  m.link("wlp3s0", {"127.0.0.1", "192.168.1.1", "10.0.0.1"});
  EXPECT_THAT(read_system_dns(m.ctx()), ElementsAre("192.168.1.1", "10.0.0.1"));
}

TEST(LinuxResolvectl, LinkRecordedWithOnlyPrimaryIsRevertedWithItsLine) {
  hw::test::LogCapture log;
  FakeMachine m;
  m.resolved(true);
  m.link("enp6s0", {"192.168.1.1"});
  // An earlier redirect whose record was lost left the link at the primary.
  write_text(m.state() / "links" / "enp6s0" / "dns", "127.0.0.1\n");
  ASSERT_TRUE(install_dns_redirect("127.0.0.1", m.ctx()).ok);
  restore_dns_redirect(m.ctx());
  EXPECT_EQ(log.count("restore enp6s0: original DNS unknown; reverted, reconnect if lookups fail"), 1);
  EXPECT_THAT(m.link_dns("enp6s0"), ElementsAre("192.168.1.1"));  // the network's own, back by revert
}

TEST(LinuxResolvectl, CrashAfterSecondOfThreeLinksRestoresExactlyThose) {
  FakeMachine m;
  three_links(m);
  auto before = m.snapshot();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The commands up to and including the second link's change, then the process dies:
    // status, ip, 2 x (dns, default-route, domain, dns set, domain set).
    class KillRunner : public CutRunner {
     public:
      using CutRunner::CutRunner;
      proc::RunResult run(const proc::Argv& a, const proc::RunOptions& o) override {
        if (++n_ > 12) ::raise(SIGKILL);
        return CutRunner::run(a, o);
      }
      int n_ = 0;
    } killer(1000);
    auto ctx = m.ctx();
    ctx.runner = &killer;
    install_dns_redirect("127.0.0.1", ctx);
    ::_exit(3);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st));
  Json rec = _load_dns_state(m.ctx());
  ASSERT_EQ(rec["links"].size(), 2u);
  EXPECT_TRUE(rec["links"].contains("enp6s0"));
  EXPECT_TRUE(rec["links"].contains("wlp3s0"));
  EXPECT_THAT(m.link_dns("wlp3s0"), ElementsAre("127.0.0.1"));
  EXPECT_THAT(m.link_dns("tun0"), IsEmpty());
  m.clear_calls();
  restore_dns_redirect(m.ctx());
  for (const auto& c : m.calls()) EXPECT_EQ(c.find("tun0"), std::string::npos) << c;
  EXPECT_EQ(m.snapshot(), before);
  EXPECT_FALSE(m.has_record());
}

TEST(LinuxResolvectl, FailureMidwayRollsBackAndReports) {
  hw::test::LogCapture log;
  FakeMachine m;
  three_links(m);
  auto before = m.snapshot();
  // The second link's change cannot be started: status, ip, 5 for the first link, 3 reads, then it.
  class FailOne : public CutRunner {
   public:
    FailOne() : CutRunner(1 << 20) {}
    proc::RunResult run(const proc::Argv& a, const proc::RunOptions& o) override {
      if (++n_ == 11) {
        proc::RunResult r;
        r.error = "[Errno 7] Argument list too long: 'resolvectl'";
        return r;
      }
      return CutRunner::run(a, o);
    }
    int n_ = 0;
  } fail_one;
  auto ctx = m.ctx();
  ctx.runner = &fail_one;
  auto r = install_dns_redirect("127.0.0.1", ctx);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "[Errno 7] Argument list too long: 'resolvectl'");
  EXPECT_EQ(log.count("install_dns_redirect failed mid-way: [Errno 7] Argument list too long: 'resolvectl' \u2014 restoring"), 1);
  EXPECT_EQ(log.count("System DNS restored"), 1);
  EXPECT_FALSE(m.has_record());
  EXPECT_EQ(m.snapshot(), before);
}

TEST(LinuxResolvectl, NoActiveLinkMeansNotRedirected) {
  hw::test::LogCapture log;
  FakeMachine m;
  m.resolved(true);
  m.link("enp6s0", {"192.168.1.1"}, {}, "yes", /*up=*/false);
  auto r = install_dns_redirect("127.0.0.1", m.ctx());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "no network interface could be pointed at 127.0.0.1");
  EXPECT_FALSE(m.has_record());
  EXPECT_EQ(log.count("System DNS redirected to 127.0.0.1"), 0);
}

TEST(LinuxResolvConf, FileIsReplacedAndPutBackByteForByte) {
  hw::test::LogCapture log;
  FakeMachine m;  // no systemd-resolved
  std::string original = "# from DHCP\r\nsearch corp.example\nnameserver 10.0.0.1\nnameserver 127.0.0.53\n\xff\n";
  write_text(m.resolv_conf(), original);
  EXPECT_THAT(read_system_dns(m.ctx()), ElementsAre("10.0.0.1"));
  ASSERT_TRUE(install_dns_redirect("127.0.0.1", m.ctx()).ok);
  std::string now = read_text(m.resolv_conf());
  EXPECT_THAT(_resolv_conf_servers(now), ElementsAre("127.0.0.1"));
  EXPECT_NE(now.find("search corp.example"), std::string::npos);
  Json rec = _load_dns_state(m.ctx());
  EXPECT_EQ(_base64_decode(rec["resolv_conf"]["bytes"].get<std::string>()), original);
  EXPECT_TRUE(rec["resolv_conf"]["link_target"].is_null());
  EXPECT_THAT(current_upstream_dns(m.ctx()), ElementsAre("10.0.0.1"));
  EXPECT_THAT(dns_state_summary(m.ctx()).recorded, ElementsAre("10.0.0.1"));
  EXPECT_THAT(read_system_dns(m.ctx()), IsEmpty());
  restore_dns_redirect(m.ctx());
  EXPECT_EQ(read_text(m.resolv_conf()), original);
  EXPECT_FALSE(m.has_record());
}

TEST(LinuxResolvConf, LinkComesBackAsTheLink) {
  FakeMachine m;
  fs::path target = m.install() / "stub-resolv.conf";
  write_text(target, "nameserver 192.168.0.1\n");
  fs::create_symlink(target, m.resolv_conf());
  auto before = m.snapshot();
  ASSERT_TRUE(install_dns_redirect("127.0.0.1", m.ctx()).ok);
  EXPECT_FALSE(fs::is_symlink(m.resolv_conf()));
  EXPECT_EQ(read_text(target), "nameserver 192.168.0.1\n");  // the link's target is never written
  EXPECT_EQ(_load_dns_state(m.ctx())["resolv_conf"]["link_target"], target.string());
  restore_dns_redirect(m.ctx());
  ASSERT_TRUE(fs::is_symlink(m.resolv_conf()));
  EXPECT_EQ(m.snapshot(), before);
}

TEST(LinuxResolvConf, FileRewrittenByAnotherProgramIsLeftAlone) {
  hw::test::LogCapture log;
  FakeMachine m;
  write_text(m.resolv_conf(), "nameserver 10.0.0.1\n");
  ASSERT_TRUE(install_dns_redirect("127.0.0.1", m.ctx()).ok);
  write_text(m.resolv_conf(), "nameserver 10.9.9.9\n");  // DHCP renewed meanwhile
  restore_dns_redirect(m.ctx());
  EXPECT_EQ(read_text(m.resolv_conf()), "nameserver 10.9.9.9\n");
  EXPECT_EQ(log.count("restore " + m.resolv_conf().string() +
                      ": rewritten by another program while DNS filtering was armed; left as it is"),
            1);
  EXPECT_FALSE(m.has_record());
}

TEST(LinuxResolvConf, BackendChosenByResolvectlStatus) {
  FakeMachine m;
  write_text(m.resolv_conf(), "nameserver 10.0.0.1\n");
  m.resolved(true);
  m.link("enp6s0", {"192.168.1.1"});
  ASSERT_TRUE(install_dns_redirect("127.0.0.1", m.ctx()).ok);
  EXPECT_EQ(read_text(m.resolv_conf()), "nameserver 10.0.0.1\n");  // resolved owns the links
  EXPECT_TRUE(_load_dns_state(m.ctx()).contains("links"));
  restore_dns_redirect(m.ctx());
}

TEST(MacOS, EachServiceOnRecordAndRestored) {
  hw::test::LogCapture log;
  FakeMachine m(Platform::Darwin);
  m.service("Wi-Fi", {});
  m.service("Ethernet", {"10.0.0.1", "10.0.0.2"});
  m.service("Bluetooth PAN", {"10.5.5.5"}, /*enabled=*/false);
  auto before = m.snapshot();
  ASSERT_TRUE(install_dns_redirect("127.0.0.1", m.ctx()).ok);
  EXPECT_THAT(m.service_dns("Wi-Fi"), ElementsAre("127.0.0.1"));
  EXPECT_THAT(m.service_dns("Bluetooth PAN"), ElementsAre("10.5.5.5"));
  EXPECT_EQ(_load_dns_state(m.ctx())["services"], json::parse(R"({"Wi-Fi": [], "Ethernet": ["10.0.0.1", "10.0.0.2"]})"));
  auto calls = m.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "dscacheutil [-flushcache]"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "killall [-HUP] [mDNSResponder]"), 1);
  restore_dns_redirect(m.ctx());
  EXPECT_EQ(m.snapshot(), before);
}

TEST(Windows, AdaptersRulesAndExactRestore) {
  hw::test::LogCapture log;
  FakeMachine m(Platform::Windows);
  m.adapter("Ethernet 2", false, {"10.0.0.1", "10.0.0.2"}, "connected", false, "10.0.0.254");
  m.adapter("Wi-Fi", true, {"192.168.1.1"});
  m.adapter("Spare", false, {}, "disconnected");
  m.firewall_rule("Some other rule");
  auto before = m.snapshot();
  ASSERT_TRUE(install_dns_redirect("127.0.0.1", m.ctx()).ok);
  EXPECT_THAT(m.adapter_file("Wi-Fi", "static"), ElementsAre("127.0.0.1"));
  EXPECT_EQ(m.rules().size(), 13u);
  Json rec = _load_dns_state(m.ctx());
  EXPECT_EQ(rec["adapters"], json::parse(R"({"Ethernet 2": {"dhcp": false, "servers": ["10.0.0.1", "10.0.0.2"]},
                                            "Wi-Fi": {"dhcp": true, "servers": ["192.168.1.1"]}})"));
  EXPECT_EQ(rec["firewall_rules"].size(), 12u);
  EXPECT_THAT(dns_state_summary(m.ctx()).recorded, ElementsAre("10.0.0.1", "10.0.0.2", "DHCP", "192.168.1.1"));
  // Arming again (a record left behind) rolls back first, and rules do not pile up.
  ASSERT_TRUE(install_dns_redirect("127.0.0.1", m.ctx()).ok);
  EXPECT_EQ(log.count("dns_state remnants found; restoring before re-applying."), 1);
  EXPECT_EQ(m.rules().size(), 13u);
  restore_dns_redirect(m.ctx());
  EXPECT_EQ(m.snapshot(), before);
}

TEST(Windows, LostRecordGivesUnknownAndQuestionMark) {
  hw::test::LogCapture log;
  FakeMachine m(Platform::Windows);
  m.adapter("Ethernet", false, {"127.0.0.1"}, "connected", false, "192.168.1.1");
  m.adapter("Wi-Fi", false, {"127.0.0.1"}, "connected", true);
  ASSERT_TRUE(install_dns_redirect("127.0.0.1", m.ctx()).ok);
  Json rec = _load_dns_state(m.ctx());
  EXPECT_EQ(rec["adapters"]["Ethernet"], json::parse(R"({"dhcp": false, "servers": [], "unknown": true})"));
  EXPECT_THAT(dns_state_summary(m.ctx()).recorded, ElementsAre("?"));
  restore_dns_redirect(m.ctx());
  EXPECT_EQ(log.count("restore Ethernet: original DNS unknown, using gateway 192.168.1.1"), 1);
  EXPECT_EQ(log.count("restore Wi-Fi: original DNS unknown, falling back to DHCP"), 1);
  EXPECT_THAT(m.adapter_file("Ethernet", "static"), ElementsAre("192.168.1.1"));
  EXPECT_THAT(m.adapter_file("Wi-Fi", "mode"), ElementsAre("dhcp"));
}

TEST(Windows, RuleThatCannotBeAddedIsNotRecorded) {
  FakeMachine m(Platform::Windows);
  m.adapter("Ethernet", true, {"192.168.1.1"});
  m.failing_rules({"hourwarden-doh-block-Google-2"});
  auto before = m.snapshot();
  ASSERT_TRUE(install_dns_redirect("127.0.0.1", m.ctx()).ok);
  auto rules = _json_strings(_load_dns_state(m.ctx())["firewall_rules"]);
  EXPECT_EQ(rules.size(), 11u);
  EXPECT_EQ(std::count(rules.begin(), rules.end(), "hourwarden-doh-block-Google-2"), 0);
  restore_dns_redirect(m.ctx());
  EXPECT_EQ(m.snapshot(), before);
}

TEST(Flush, LinuxOnlyWhenResolvectlIsOnThePath) {
  FakeMachine m;
  m.resolved(true);
  flush_dns_cache(m.ctx());
  EXPECT_THAT(m.calls(), ElementsAre("resolvectl [flush-caches]"));
  m.clear_calls();
  auto ctx = m.ctx();
  ctx.search_path = (m.install()).string();
  flush_dns_cache(ctx);
  EXPECT_THAT(m.calls(), IsEmpty());
  FakeMachine w(Platform::Windows);
  flush_dns_cache(w.ctx());
  EXPECT_THAT(w.calls(), ElementsAre("ipconfig [/flushdns]"));
}

}  // namespace
}  // namespace hw::dns::redirect
