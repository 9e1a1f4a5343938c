// Reading what the platform commands print, from recorded outputs (localised ones included),
// through a scripted runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns/redirect/backends.h"
#include "dns/redirect/legacy_hosts.h"
#include "dns/redirect/state.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::dns::redirect {
namespace {

using hw::test::FakeRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string fixture(const std::string& name) {
  return hw::test::read_text(fs::path(HW_TEST_SOURCE_ROOT) / "tests" / "redirect" / "fixtures" / name);
}

RedirectContext ctx_with(FakeRunner& r, Platform p = Platform::Linux) {
  RedirectContext c;
  c.runner = &r;
  c.platform = p;
  c.state_dir = "/nonexistent-hw-test";
  c.resolv_conf = "/nonexistent-hw-test/resolv.conf";
  return c;
}

TEST(LinuxReading, ActiveLinksSkipLoopbackAndKeepSuffixes) {
  FakeRunner r;
  r.on({"ip", "-o", "link", "show", "up"},
       FakeRunner::ok("1: lo: <LOOPBACK,UP> mtu 65536\n2: enp6s0: <BROADCAST,UP> mtu 1500\n"
                      "3: wlp3s0: <BROADCAST,UP> mtu 1500\n4: veth1@if5: <UP> mtu 1500\ngarbage line\n5: : x\n"));
  EXPECT_THAT(_linux_active_links(ctx_with(r)), ElementsAre("enp6s0", "wlp3s0", "veth1@if5"));
}

TEST(LinuxReading, ActiveLinksLogWhenIpCannotRun) {
  hw::test::LogCapture log;
  FakeRunner r;
  r.on({"ip"}, FakeRunner::not_found());
  EXPECT_THAT(_linux_active_links(ctx_with(r)), IsEmpty());
  EXPECT_EQ(log.count_prefix("Failed to enumerate links: "), 1);
}

TEST(LinuxReading, ResolvectlValuesTable) {
  struct Case {
    std::string out;
    std::vector<std::string> want;
  } cases[] = {
      {"Link 2 (enp6s0): 192.168.1.1 fd00::1\n", {"192.168.1.1", "fd00::1"}},
      {"Link 3 (wlp3s0):\n", {}},
      {"Failed to resolve interface \"x\": No such device\n", {}},
      {"", {}},
      {"Link 2 (enp6s0): ~. corp.example\n", {"~.", "corp.example"}},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.on({"resolvectl"}, FakeRunner::fail(1, c.out));
    EXPECT_EQ(_linux_resolvectl_values(ctx_with(r), "dns", "enp6s0"), c.want) << c.out;
  }
}

TEST(LinuxReading, LinkSettingsAskDefaultRouteThenDomain) {
  FakeRunner r;
  r.on({"resolvectl", "default-route"}, FakeRunner::ok("Link 2 (enp6s0): yes\n"));
  r.on({"resolvectl", "domain"}, FakeRunner::ok("Link 2 (enp6s0): ~. lan\n"));
  auto s = _linux_read_link_settings(ctx_with(r), "enp6s0");
  EXPECT_EQ(s.default_route, "yes");
  EXPECT_THAT(s.domains, ElementsAre("~.", "lan"));
  EXPECT_THAT(r.argvs(), ElementsAre(proc::Argv{"resolvectl", "default-route", "enp6s0"},
                                     proc::Argv{"resolvectl", "domain", "enp6s0"}));
  FakeRunner none;
  EXPECT_EQ(_linux_read_link_settings(ctx_with(none), "enp6s0").default_route, "");
}

TEST(LinuxRestore, RecordedServersDomainsAndRoute) {
  FakeRunner r;
  _linux_restore_link(ctx_with(r), "enp6s0", {"192.168.1.1", "1.1.1.1"}, LinkSettings{{}, "yes"}, "127.0.0.1");
  EXPECT_THAT(r.argvs(), ElementsAre(proc::Argv{"resolvectl", "dns", "enp6s0", "192.168.1.1", "1.1.1.1"},
                                     proc::Argv{"resolvectl", "domain", "enp6s0", ""},
                                     proc::Argv{"resolvectl", "default-route", "enp6s0", "yes"}));
}

TEST(LinuxRestore, OnlyPrimaryRecordedIsRevertedWithItsLine) {
  hw::test::LogCapture log;
  FakeRunner r;
  _linux_restore_link(ctx_with(r), "wlp3s0", {"127.0.0.1"}, std::nullopt, "127.0.0.1");
  EXPECT_THAT(r.argvs(), ElementsAre(proc::Argv{"resolvectl", "revert", "wlp3s0"}));
  EXPECT_EQ(log.count("restore wlp3s0: original DNS unknown; reverted, reconnect if lookups fail"), 1);

  // Nothing recorded at all: reverted without the line.
  hw::test::LogCapture quiet;
  FakeRunner r2;
  _linux_restore_link(ctx_with(r2), "wlp3s0", {}, std::nullopt, "127.0.0.1");
  EXPECT_THAT(r2.argvs(), ElementsAre(proc::Argv{"resolvectl", "revert", "wlp3s0"}));
  EXPECT_THAT(quiet.lines(), IsEmpty());
}

TEST(MacReading, ServicesAndServers) {
  FakeRunner r;
  r.on({"networksetup", "-listallnetworkservices"},
       FakeRunner::ok("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\n\n"
                      "Thunderbolt Bridge\n"));
  r.on({"networksetup", "-getdnsservers", "Wi-Fi"}, FakeRunner::ok("There aren't any DNS Servers set on Wi-Fi.\n"));
  r.on({"networksetup", "-getdnsservers", "Thunderbolt Bridge"}, FakeRunner::ok("10.0.0.1\n10.0.0.2\n"));
  auto c = ctx_with(r, Platform::Darwin);
  EXPECT_THAT(_mac_active_services(c), ElementsAre("Wi-Fi", "Thunderbolt Bridge"));
  EXPECT_THAT(_mac_read_dns(c, "Wi-Fi"), IsEmpty());
  EXPECT_THAT(_mac_read_dns(c, "Thunderbolt Bridge"), ElementsAre("10.0.0.1", "10.0.0.2"));
}

TEST(MacRestore, EmptyForNoneOrOnlyPrimary) {
  FakeRunner r;
  Json rec = json::parse(R"({"os": "Darwin", "primary": "127.0.0.1",
      "services": {"Wi-Fi": [], "Ethernet": ["127.0.0.1"], "VPN": ["10.8.0.1", "127.0.0.1", "10.8.0.2"]}})");
  _mac_restore(ctx_with(r, Platform::Darwin), rec);
  EXPECT_THAT(r.argvs(), ElementsAre(proc::Argv{"networksetup", "-setdnsservers", "Wi-Fi", "Empty"},
                                     proc::Argv{"networksetup", "-setdnsservers", "Ethernet", "Empty"},
                                     proc::Argv{"networksetup", "-setdnsservers", "VPN", "10.8.0.1", "10.8.0.2"}));
}

TEST(WindowsParsing, DnsServersInThreeLanguages) {
  struct Case {
    const char* file;
    bool dhcp;
    std::vector<std::string> servers;
  } cases[] = {
      {"netsh_dnsservers_static_en.txt", false, {"10.0.0.1", "10.0.0.2"}},
      {"netsh_dnsservers_dhcp_en.txt", true, {"192.168.1.1"}},
      {"netsh_dnsservers_static_de.txt", false, {"10.1.0.53", "10.1.0.54"}},
      {"netsh_dnsservers_dhcp_de.txt", true, {"192.168.178.1"}},
      {"netsh_dnsservers_static_fr.txt", false, {"172.16.0.10", "172.16.0.11"}},
      {"netsh_dnsservers_dhcp_fr.txt", true, {"192.168.0.254"}},
  };
  for (const auto& c : cases) {
    auto snap = parse_win_dnsservers(fixture(c.file));
    EXPECT_EQ(snap.dhcp, c.dhcp) << c.file;
    EXPECT_EQ(snap.servers, c.servers) << c.file;
  }
}

TEST(WindowsParsing, IpConfigInThreeLanguages) {
  struct Case {
    const char* file;
    bool dhcp_ip;
    std::string gateway;
  } cases[] = {
      {"netsh_config_static_en.txt", false, "192.168.1.1"},
      {"netsh_config_static_de.txt", false, "10.0.0.1"},
      {"netsh_config_static_fr.txt", false, "172.16.0.1"},
      {"netsh_config_dhcp_fr.txt", true, "192.168.0.254"},
  };
  for (const auto& c : cases) {
    auto cfg = _win_parse_ip_config(fixture(c.file));
    EXPECT_EQ(cfg.dhcp_ip, c.dhcp_ip) << c.file;
    EXPECT_EQ(cfg.gateway, c.gateway) << c.file;
  }
}

TEST(WindowsParsing, AdaptersSkipDisconnectedAndLoopback) {
  EXPECT_THAT(_win_parse_adapters(fixture("netsh_interfaces_en.txt")),
              ElementsAre("Ethernet 2", "Bluetooth Network Connection"));
}

TEST(WindowsParsing, ReadFailureLogsAndReadsAsDhcp) {
  hw::test::LogCapture log;
  FakeRunner r;
  r.on({"netsh"}, FakeRunner::not_found());
  auto snap = _win_read_dns(ctx_with(r, Platform::Windows), "Ethernet");
  EXPECT_TRUE(snap.dhcp);
  EXPECT_THAT(snap.servers, IsEmpty());
  EXPECT_EQ(log.count_prefix("Failed to read DNS for Ethernet: "), 1);
}

TEST(WindowsRestore, EachSnapshotKind) {
  struct Case {
    WinSnapshot snap;
    std::string config;  // "show config" output for the unknown case
    std::vector<proc::Argv> want;
    std::string line;
  } cases[] = {
      {{true, {"192.168.1.1"}, false}, "", {{"netsh", "interface", "ipv4", "set", "dnsservers", "name=Eth 1", "dhcp"}}, ""},
      {{false, {}, false}, "",
       {{"netsh", "interface", "ipv4", "set", "dnsservers", "name=Eth 1", "static", "none", "validate=no"}}, ""},
      {{false, {"10.0.0.1", "10.0.0.2"}, false}, "",
       {{"netsh", "interface", "ipv4", "set", "dnsservers", "name=Eth 1", "static", "10.0.0.1", "primary", "validate=no"},
        {"netsh", "interface", "ipv4", "add", "dnsservers", "name=Eth 1", "10.0.0.2", "validate=no"}}, ""},
      {{false, {}, true}, fixture("netsh_config_static_en.txt"),
       {{"netsh", "interface", "ipv4", "show", "config", "name=Eth 1"},
        {"netsh", "interface", "ipv4", "set", "dnsservers", "name=Eth 1", "static", "192.168.1.1", "primary", "validate=no"}},
       "restore Eth 1: original DNS unknown, using gateway 192.168.1.1"},
      {{false, {}, true}, fixture("netsh_config_dhcp_fr.txt"),
       {{"netsh", "interface", "ipv4", "show", "config", "name=Eth 1"},
        {"netsh", "interface", "ipv4", "set", "dnsservers", "name=Eth 1", "dhcp"}},
       "restore Eth 1: original DNS unknown, falling back to DHCP"},
  };
  for (const auto& c : cases) {
    hw::test::LogCapture log;
    FakeRunner r;
    r.on({"netsh", "interface", "ipv4", "show", "config"}, FakeRunner::ok(c.config));
    _win_restore_dns(ctx_with(r, Platform::Windows), "Eth 1", c.snap);
    EXPECT_EQ(r.argvs(), c.want);
    if (!c.line.empty()) EXPECT_EQ(log.count(c.line), 1);
  }
}

TEST(WindowsFirewall, DeletedBeforeAddedAndOnlySuccessesReturned) {
  FakeRunner r;
  r.on({"netsh", "advfirewall", "firewall", "add", "rule", "name=hourwarden-doh-block-Quad9"}, FakeRunner::fail(1));
  auto added = _win_add_firewall_rules(ctx_with(r, Platform::Windows));
  ASSERT_EQ(added.size(), 11u);
  EXPECT_EQ(std::count(added.begin(), added.end(), "hourwarden-doh-block-Quad9"), 0);
  EXPECT_EQ(added.front(), "hourwarden-doh-block-Cloudflare");
  EXPECT_EQ(added.back(), "hourwarden-doh-block-NextDNS-2");
  auto argvs = r.argvs();
  ASSERT_EQ(argvs.size(), 24u);
  EXPECT_EQ(argvs[0], (proc::Argv{"netsh", "advfirewall", "firewall", "delete", "rule", "name=hourwarden-doh-block-Cloudflare"}));
  EXPECT_EQ(argvs[1], (proc::Argv{"netsh", "advfirewall", "firewall", "add", "rule", "name=hourwarden-doh-block-Cloudflare",
                                  "dir=out", "action=block", "protocol=TCP", "remoteip=1.1.1.1", "remoteport=443"}));
  EXPECT_EQ(argvs[21], (proc::Argv{"netsh", "advfirewall", "firewall", "add", "rule", "name=hourwarden-doh-block-NextDNS",
                                   "dir=out", "action=block", "protocol=TCP", "remoteip=45.90.28.0", "remoteport=443"}));
}

TEST(LegacyHosts, ByteExactRemovalTable) {
  struct Case {
    std::string in, out;
    bool removed;
  } cases[] = {
      {"127.0.0.1 localhost\r\n# BEGIN hourwarden-dns-block\r\n0.0.0.0 a.com\r\n# END hourwarden-dns-block\r\n::1 x\r\n",
       "127.0.0.1 localhost\r\n::1 x\r\n", true},
      {"a\n# BEGIN hourwarden-dns-block\nb\n# END hourwarden-dns-block\nc\n# BEGIN hourwarden-dns-block\n# END hourwarden-dns-block",
       "a\nc\n", true},
      {"a\n# BEGIN hourwarden-dns-block\nb\n", "", false},
      {"a\n# END hourwarden-dns-block\nb\n", "", false},
      {"x\n# BEGIN hourwarden-dns-block\n# END hourwarden-dns-block\n\n\xff\xfe", "x\n\n\xff\xfe", true},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(_strip_legacy_block(c.in, out), c.removed) << c.in;
    if (c.removed) EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LegacyHosts, FileReplacedAtomicallyOrLeftAlone) {
  hw::test::TempDir dir;
  hw::test::LogCapture log;
  RedirectContext c;
  c.hosts_file = dir / "hosts";
  cleanup_legacy_hosts_block(c);  // missing: nothing
  hw::test::write_text(c.hosts_file, "a\r\n# BEGIN hourwarden-dns-block\r\n# END hourwarden-dns-block\r\nb\r\n");
  cleanup_legacy_hosts_block(c);
  EXPECT_EQ(hw::test::read_text(c.hosts_file), "a\r\nb\r\n");
  EXPECT_EQ(log.count("Removed legacy hosts-file DNS block"), 1);
  EXPECT_FALSE(fs::exists(dir / "hosts.hourwarden.tmp"));
  auto before = fs::last_write_time(c.hosts_file);
  hw::test::write_text(c.hosts_file, "a\n# BEGIN hourwarden-dns-block\nno end\n");
  before = fs::last_write_time(c.hosts_file);
  cleanup_legacy_hosts_block(c);
  EXPECT_EQ(fs::last_write_time(c.hosts_file), before);
  EXPECT_EQ(log.count("Removed legacy hosts-file DNS block"), 1);
}

TEST(StateFile, LayoutEscapesAndTempName) {
  hw::test::TempDir dir;
  RedirectContext c;
  c.state_dir = dir.path();
  Json rec = Json::object();
  rec["os"] = "Darwin";
  rec["primary"] = "127.0.0.1";
  rec["services"] = Json::object();
  rec["services"]["Wi-Fi \xc3\xa9t\xc3\xa9"] = Json::array({"10.0.0.1"});
  ASSERT_TRUE(_save_dns_state(rec, c));
  EXPECT_EQ(hw::test::read_text(dir / "dns_state.json"),
            "{\n  \"os\": \"Darwin\",\n  \"primary\": \"127.0.0.1\",\n  \"services\": {\n"
            "    \"Wi-Fi \\u00e9t\\u00e9\": [\n      \"10.0.0.1\"\n    ]\n  }\n}");
  EXPECT_FALSE(fs::exists(dir / "dns_state.json.tmp"));
  EXPECT_EQ(_load_dns_state(c), rec);
  _delete_dns_state(c);
  _delete_dns_state(c);
  EXPECT_TRUE(_load_dns_state(c).empty());
}

TEST(StateFile, UnreadableRecordLogsAndReadsEmpty) {
  hw::test::TempDir dir;
  hw::test::LogCapture log;
  RedirectContext c;
  c.state_dir = dir.path();
  hw::test::write_text(dir / "dns_state.json", "{\"os\": ");
  EXPECT_TRUE(_load_dns_state(c).empty());
  EXPECT_EQ(log.count_prefix("Failed to read dns_state: "), 1);
}

TEST(ResolvConf, Base64RoundTripsAnyBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    std::string s = all.substr(0, n);
    EXPECT_EQ(_base64_decode(_base64_encode(s)), s) << n;
  }
  EXPECT_EQ(_base64_encode("nameserver"), "bmFtZXNlcnZlcg==");
  EXPECT_THROW(_base64_decode("abc"), std::runtime_error);
  EXPECT_THAT(_resolv_conf_servers("# c\nnameserver 10.0.0.1\nsearch lan\nnameserver  ::1 \n"),
              ElementsAre("10.0.0.1", "::1"));
}

}  // namespace
}  // namespace hw::dns::redirect
