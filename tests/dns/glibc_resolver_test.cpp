// POSIX only: forks into private mount and network namespaces to test the C library's resolver.
// The C library's own resolver (getent: getaddrinfo and gethostbyname) through the proxy, the way
// every program on the machine reaches it once the resolver points at 127.0.0.1.
//
// The test needs port 53 and /etc/resolv.conf of its own, so a forked child moves into private
// mount and network namespaces, checks that it really left the machine's, makes every mount
// private, and only then bind-mounts its own resolv.conf, nsswitch.conf and hosts over the
// machine's paths: the bind mounts exist in that namespace alone and vanish with it. The child
// runs dnsmasq (the upstream) on 127.0.0.1:5353 and the proxy on 127.0.0.1:53, runs getent for each
// case and writes what it saw to files the test then checks.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "dns/proxy.h"
#include "dnsmasq_fixture.h"
#include "log_capture.h"
#include "net_test_util.h"
#include "support/temp_dir.h"

namespace hw::dns {
namespace {

using namespace hw::dns::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::string resolv_options;  // the "options" line of resolv.conf, or empty
  std::vector<std::string> args;  // getent arguments
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"udp_hosts", "", {"hosts", "one.test"}},
      // 40 A records do not fit 512 bytes: a truncated UDP answer, then the same lookup over TCP
      // on one connection (A and AAAA questions both).
      {"truncated_then_tcp", "", {"ahosts", "many.test"}},
      {"edns0", "options edns0", {"ahosts", "many.test"}},
      {"use_vc_a_and_aaaa", "options use-vc", {"ahosts", "dual.test"}},
      {"use_vc_many", "options use-vc", {"ahosts", "many.test"}},
      {"a_and_aaaa", "", {"ahosts", "dual.test"}},
      {"hosts_v6_first", "", {"hosts", "dual.test"}},
      {"blocked", "", {"hosts", "x.blocked.test"}},
      {"blocked_use_vc", "options use-vc", {"ahosts", "blocked.test"}},
      {"bypass_signal", "", {"hosts", "use-application-dns.net"}},
  };
  return all;
}

ino_t ns_inode(const char* which) {
  struct stat st {};
  if (::stat((std::string("/proc/self/ns/") + which).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);  // in place: a bind mount follows the inode
  out << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool bind_over(const fs::path& ours, const char* target) {
  return ::mount(ours.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

bool loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Exit codes of the child.
constexpr int CHILD_OK = 0;
constexpr int CHILD_SKIP = 77;     // namespaces cannot be made here; why is in "skip"
constexpr int CHILD_REFUSED = 78;  // still in the machine's namespaces: nothing was touched
constexpr int CHILD_FAILED = 79;   // set-up failed; why is in "error"

// Runs in the forked child only; never returns.
[[noreturn]] void child_main(const fs::path& dir, ino_t parent_mnt, ino_t parent_net) {
  auto fail = [&](int code, const std::string& file, const std::string& why) {
    write_file(dir / file, why);
    ::_exit(code);
  };
  try {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      // Not privileged: a user namespace of our own may still give both.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
        fail(CHILD_SKIP, "skip", std::string("cannot make mount and network namespaces: ") + std::strerror(errno));
      }
      write_file("/proc/self/setgroups", "deny");
      write_file("/proc/self/uid_map", "0 " + std::to_string(::geteuid()) + " 1");
      write_file("/proc/self/gid_map", "0 " + std::to_string(::getegid()) + " 1");
    }
    // The guard before anything is mounted: these must be namespaces of our own.
    if (ns_inode("mnt") == 0 || ns_inode("mnt") == parent_mnt || ns_inode("net") == parent_net) {
      fail(CHILD_REFUSED, "error", "still in the machine's mount or network namespace");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fail(CHILD_REFUSED, "error", std::string("cannot make the mounts private: ") + std::strerror(errno));
    }
    for (const char* target : {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/hosts"}) {
      if (!fs::exists(target)) fail(CHILD_SKIP, "skip", std::string(target) + " does not exist to mount over");
    }
    if (!bind_over(dir / "resolv.conf", "/etc/resolv.conf") || !bind_over(dir / "nsswitch.conf", "/etc/nsswitch.conf") ||
        !bind_over(dir / "hosts", "/etc/hosts")) {
      fail(CHILD_SKIP, "skip", std::string("cannot bind-mount in the private namespace: ") + std::strerror(errno));
    }
    // A name-service cache daemon would answer in place of the resolver under test.
    for (const char* nscd : {"/run/nscd", "/var/run/nscd"}) {
      if (fs::exists(nscd)) ::mount("none", nscd, "tmpfs", 0, nullptr);
    }
    if (!loopback_up()) fail(CHILD_FAILED, "error", std::string("loopback stays down: ") + std::strerror(errno));

    hw::proc::Argv dnsmasq = {program_path("dnsmasq"), "--keep-in-foreground", "--conf-file=/dev/null",
                              "--listen-address=127.0.0.1", "--port=5353", "--bind-interfaces", "--no-resolv",
                              "--no-hosts", "--addn-hosts=" + (dir / "records").string(), "--local-ttl=300",
                              "--pid-file", "--user=root", "--group=root"};
    std::string error;
    auto upstream = hw::proc::system_runner().spawn(dnsmasq, std::nullopt, error);
    if (!upstream) fail(CHILD_FAILED, "error", "dnsmasq did not start: " + error);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) ready = udp_ask(5353, make_query("ready.probe"), 100).has_value();
    if (!ready) fail(CHILD_FAILED, "error", "dnsmasq did not come up");

    ProxyOptions o;
    o.host = "127.0.0.1";
    o.port = 53;
    DnsProxy proxy(std::vector<std::string>{"blocked.test"}, std::vector<std::string>{"127.0.0.1:5353"}, false, o);
    proxy.start();

    for (const Case& c : cases()) {
      write_file(dir / "resolv.conf", "nameserver 127.0.0.1\n" + c.resolv_options + "\n");
      hw::proc::Argv argv = {program_path("getent")};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      hw::proc::RunOptions ro;
      ro.timeout = 30s;
      auto r = hw::proc::system_runner().run(argv, ro);
      write_file(dir / ("case_" + c.name), std::to_string(r.exit_code) + "\n" + r.out);
    }
    proxy.stop();
    upstream->terminate();
    for (int i = 0; i < 100 && upstream->running(); ++i) std::this_thread::sleep_for(20ms);
  } catch (const std::exception& e) {
    fail(CHILD_FAILED, "error", e.what());
  }
  ::_exit(CHILD_OK);
}

struct Lookup {
  int status = -1;
  std::vector<std::string> lines;
};

Lookup lookup_result(const fs::path& dir, const std::string& name) {
  Lookup l;
  std::istringstream in(read_file(dir / ("case_" + name)));
  std::string line;
  if (std::getline(in, line)) l.status = std::atoi(line.c_str());
  while (std::getline(in, line)) {
    if (!line.empty()) l.lines.push_back(line);
  }
  return l;
}

// The addresses of getent's lines ("10.8.0.1  STREAM many.test").
std::multiset<std::string> addresses(const Lookup& l) {
  std::multiset<std::string> out;
  for (const auto& line : l.lines) out.insert(line.substr(0, line.find_first_of(" \t")));
  return out;
}

TEST(GlibcResolver, LookupsThroughTheProxyInPrivateNamespaces) {
  test_log_path();
  for (const char* program : {"getent", "dnsmasq"}) {
    if (!program_exists(program)) GTEST_SKIP() << program << " is not installed";
  }
  hw::test::TempDir tmp;
  const fs::path dir = tmp.path();
  std::string records = "10.9.0.1 one.test\n10.9.0.2 dual.test\nfd00::2 dual.test\n10.9.0.3 x.blocked.test\n";
  for (int i = 1; i <= 40; ++i) records += "10.8.0." + std::to_string(i) + " many.test\n";
  write_file(dir / "records", records);
  write_file(dir / "resolv.conf", "nameserver 127.0.0.1\n");
  write_file(dir / "nsswitch.conf", "hosts: files dns\n");
  write_file(dir / "hosts", "127.0.0.1 localhost\n::1 localhost\n");
  ::chmod(dir.c_str(), 0755);
  const std::string machine_resolv = read_file("/etc/resolv.conf");

  const ino_t mnt = ns_inode("mnt"), net = ns_inode("net");
  ASSERT_NE(mnt, 0u);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) child_main(dir, mnt, net);
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 1800 && !exited; ++i) {  // up to three minutes
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(100ms);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the namespace child did not finish";
  }
  EXPECT_EQ(read_file("/etc/resolv.conf"), machine_resolv) << "the machine's resolv.conf changed";
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  if (code == CHILD_SKIP) GTEST_SKIP() << read_file(dir / "skip");
  ASSERT_EQ(code, CHILD_OK) << read_file(dir / "error");

  std::multiset<std::string> many;
  for (int i = 1; i <= 40; ++i) {
    for (int k = 0; k < 3; ++k) many.insert("10.8.0." + std::to_string(i));  // STREAM, DGRAM, RAW
  }
  for (const char* name : {"truncated_then_tcp", "edns0", "use_vc_many"}) {
    Lookup l = lookup_result(dir, name);
    EXPECT_EQ(l.status, 0) << name;
    EXPECT_EQ(l.lines.size(), 120u) << name;
    EXPECT_EQ(addresses(l), many) << name;
  }
  for (const char* name : {"use_vc_a_and_aaaa", "a_and_aaaa"}) {
    Lookup l = lookup_result(dir, name);
    EXPECT_EQ(l.status, 0) << name;
    EXPECT_EQ(addresses(l), (std::multiset<std::string>{"10.9.0.2", "10.9.0.2", "10.9.0.2", "fd00::2", "fd00::2",
                                                        "fd00::2"}))
        << name;
  }
  Lookup one = lookup_result(dir, "udp_hosts");
  EXPECT_EQ(one.status, 0);
  ASSERT_EQ(one.lines.size(), 1u);
  EXPECT_EQ(addresses(one), (std::multiset<std::string>{"10.9.0.1"}));
  Lookup v6 = lookup_result(dir, "hosts_v6_first");
  EXPECT_EQ(v6.status, 0);
  EXPECT_EQ(addresses(v6), (std::multiset<std::string>{"fd00::2"}));
  // Refused names are not found (status 2), though the upstream has an address for one of them.
  for (const char* name : {"blocked", "blocked_use_vc", "bypass_signal"}) {
    Lookup l = lookup_result(dir, name);
    EXPECT_EQ(l.status, 2) << name;
    EXPECT_TRUE(l.lines.empty()) << name;
  }
}

}  // namespace
}  // namespace hw::dns
