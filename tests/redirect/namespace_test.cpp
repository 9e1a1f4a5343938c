// The C library's own resolver as the client: inside private mount and network namespaces made
// here (an overlay over /etc, so the machine's /etc/resolv.conf is never written), a machine
// without systemd-resolved is armed through its resolver file, `getent` resolves an allowed name
// through the proxy and a real dnsmasq upstream, a blocked name fails, and disarming puts the
// file's exact bytes back.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "dns/enforcement.h"
#include "fake_machine.h"
#include "support/log_capture.h"

namespace hw::dns {
namespace {

namespace fs = std::filesystem;
using hw::test::FakeMachine;

constexpr int SKIP = 77;

bool loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// "hosts" (not "ahosts"): getaddrinfo's address-configuration check finds no address but
// loopback in the private network namespace and would answer nothing at all.
std::string getent(const std::string& name) {
  auto r = proc::system_runner().run({"/usr/bin/getent", "hosts", name}, {std::chrono::milliseconds(15000)});
  return r.exit_code == 0 ? r.out : "";
}

// Runs in the forked child, inside the namespaces. Returns the exit status: 0 passed, 77 the
// machine cannot make the namespaces, anything else names the failed step.
int scenario(FakeMachine& m) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return SKIP;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SKIP;
  fs::path upper = m.install() / "upper", work = m.install() / "work";
  fs::create_directories(upper);
  fs::create_directories(work);
  std::string opts = "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) return SKIP;
  if (!loopback_up()) return SKIP;

  const std::string original = "# the network's resolver\nnameserver 10.255.255.1\noptions timeout:1 attempts:1\n";
  hw::test::write_text("/etc/resolv.conf.hw", original);
  fs::remove("/etc/resolv.conf");  // a link on many machines: the overlay's copy becomes a file
  fs::rename("/etc/resolv.conf.hw", "/etc/resolv.conf");
  hw::test::write_text("/etc/nsswitch.conf", "hosts: files dns\n");

  std::string error;
  auto dnsmasq = proc::system_runner().spawn(
      {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
       "--port=5353", "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
       "--host-record=allowed.example,10.1.2.3", "--host-record=www.blocked.example,10.9.9.9"},
      std::nullopt, error);
  if (!dnsmasq) return SKIP;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EnforcementOptions o;
  o.redirect = m.ctx();
  o.redirect.resolv_conf = "/etc/resolv.conf";  // the namespace's own
  ProxyOptions po = default_proxy_options();
  po.host = "127.0.0.1";
  po.port = 53;
  o.proxy = po;
  o.upstreams = std::vector<std::string>{"127.0.0.1:5353"};
  int status = 0;
  {
    DnsEnforcement e(o);
    e.apply({"blocked.example"});
    if (!e.armed()) status = 10;
    if (!status && getent("allowed.example").find("10.1.2.3") == std::string::npos) status = 11;
    if (!status && !getent("www.blocked.example").empty()) status = 12;
    e.apply({});
    if (!status && hw::test::read_text("/etc/resolv.conf") != original) status = 13;
    if (!status && m.has_record()) status = 14;
  }
  dnsmasq->terminate();
  return status;
}

TEST(ResolvConfNamespace, GetentResolvesThroughTheProxyAndTheFileComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the private namespaces";
  if (!fs::exists("/usr/sbin/dnsmasq") || !fs::exists("/usr/bin/getent")) GTEST_SKIP() << "no dnsmasq or getent";
  hw::test::LogCapture log;
  FakeMachine m;  // no systemd-resolved: the resolver file is the backend
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(scenario(m));
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == SKIP) GTEST_SKIP() << "private namespaces or overlay not available";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "failed step " << WEXITSTATUS(st);
}

}  // namespace
}  // namespace hw::dns
