// `hourwarden service` as one instance among the things around it: a second start beside a running
// one, a bare `hourwarden` typed in a terminal, a resolver file that no rename can replace, and
// config.json changed on disk while it runs. The installed binary runs with fake-bin as its whole
// search path, inside private mount and network namespaces made here (an overlay over /etc, so the
// machine's own resolver and hosts files are never written), with a real dnsmasq as the network's
// resolver and the C library's resolver (`getent`) as the client.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>

#include "foundation/json_text.h"
#include "foundation/process.h"
#include "e2e_sandbox.h"
#include "setup_pty.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using Json = hw::json::Json;
using namespace std::chrono_literals;
using sandbox::control;
using sandbox::hours_from_now;
using sandbox::profile;
using sandbox::ServiceProcess;
using sandbox::slurp;
using sandbox::until;

constexpr int SKIP = 77;
constexpr const char* ORIGINAL_RESOLV = "# the network's resolver\nnameserver 127.0.0.2\noptions timeout:1 attempts:1\n";
constexpr const char* RELOADED = "Config reloaded via control server";

// What went wrong inside the namespace child, written where the test process reads it.
class Findings {
 public:
  explicit Findings(fs::path file) : file_(std::move(file)) {}
  bool check(bool ok, const std::string& what) {
    if (!ok) {
      std::ofstream(file_, std::ios::app) << what << "\n----\n";
      ++count_;
    }
    return ok;
  }
  int count() const { return count_; }

 private:
  fs::path file_;
  int count_ = 0;
};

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

// Private mount and network namespaces with /etc under an overlay: a resolver file and hosts of our
// own, loopback up, port 53 ours.
bool enter_namespaces(const fs::path& scratch) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  fs::path upper = scratch / "upper", work = scratch / "work";
  fs::create_directories(upper);
  fs::create_directories(work);
  const std::string opts = "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) return false;
  if (!loopback_up()) return false;
  std::error_code ec;
  fs::remove("/etc/resolv.conf", ec);  // a link on many machines: ours is a plain file
  write_text("/etc/resolv.conf", ORIGINAL_RESOLV);
  write_text("/etc/nsswitch.conf", "hosts: files dns\n");
  write_text("/etc/hosts", "127.0.0.1 localhost\n");
  return true;
}

// The body runs in a forked child inside the namespaces; its findings become this test's failures.
void in_namespaces(const fs::path& scratch, const std::function<void(Findings&)>& body) {
  const fs::path report = scratch / "findings.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(300);  // a hung step ends the child, and the test reports it
    if (!enter_namespaces(scratch)) ::_exit(SKIP);
    int failures = 0;
    {
      Findings f(report);
      try {
        body(f);
      } catch (const std::exception& e) {
        f.check(false, std::string("exception: ") + e.what());
      }
      failures = f.count();
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == SKIP) GTEST_SKIP() << "private namespaces or an overlay not available";
  ASSERT_TRUE(WIFEXITED(st)) << "the namespace child died by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : -1)
                             << "\n" << slurp(report);
  EXPECT_EQ(WEXITSTATUS(st), 0) << slurp(report);
}

// The network's own resolver, where the resolver file points before any redirect: it knows the
// blocked name too, so a name that resolves means filtering is off.
class NetworkResolver {
 public:
  NetworkResolver() {
    std::string error;
    child_ = proc::system_runner().spawn(
        {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--listen-address=127.0.0.2", "--port=53",
         "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root", "--pid-file",
         "--host-record=allowed.example,10.1.2.3", "--host-record=blocked.example,10.6.6.6"},
        std::nullopt, error);
    if (!child_) throw std::runtime_error("dnsmasq: " + error);
  }
  ~NetworkResolver() { child_->terminate(); }

 private:
  std::shared_ptr<proc::Child> child_;
};

std::string getent(const std::string& name) {
  auto r = proc::system_runner().run({"/usr/bin/getent", "hosts", name}, proc::with_timeout(15s));
  return r.exit_code == 0 ? r.out : "";
}
// Every program's lookups go through the proxy: the blocked name fails, the allowed one resolves.
bool filtered() {
  return getent("blocked.example").empty() && getent("allowed.example").find("10.1.2.3") != std::string::npos;
}
bool unfiltered() { return getent("blocked.example").find("10.6.6.6") != std::string::npos; }

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

// A reply that came and says "ok".
bool ok(const Json& reply) { return reply.is_object() && reply.value("ok", false); }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Json config_with(const Json& blocklist, bool paused = false) {
  // One profile for the whole run: its block window is computed from the time, and a minute that
  // turns between two saves would otherwise be a change of rules.
  static const Json rules = profile();
  return Json{{"weekday", rules}, {"weekend", rules}, {"DNS_BLOCKLIST", blocklist},
              {"ENFORCEMENT_STARTED", true},  {"paused", paused},    {"mode", "normal"}};
}

// An installation whose service resolves through the resolver file (no systemd-resolved on this
// machine), with a verified clock and the proxy on the namespace's own port 53.
struct Sandbox {
  Installation inst;
  TempDir scratch;
  std::map<std::string, std::string> env;

  explicit Sandbox(const Json& blocklist) {
    if (::geteuid() != 0) throw std::runtime_error("needs root");
    inst.fake("timedatectl", "echo yes");
    inst.fake("resolvectl", "exit 1");
    write_text(scratch.path() / "hosts", "127.0.0.1 localhost\n");
    env = {
        {"HOURWARDEN_DNS_PROXY_PORT", "53"},
        {"HOURWARDEN_DNS_UPSTREAMS", "127.0.0.2:53"},
        {"HOURWARDEN_RESOLV_CONF", "/etc/resolv.conf"},
        {"HOURWARDEN_HOSTS_FILE", (scratch.path() / "hosts").string()},
        {"HOURWARDEN_NTP_RETRY_SEC", "1"},
        {"HOURWARDEN_PBKDF2_ITERATIONS", "1000"},
        {"HOURWARDEN_CLOUD_BASE_URL", "http://127.0.0.1:9"},
        {"HOURWARDEN_HTTP_TIMEOUT_SEC", "2"},
    };
    write_text(inst.dir() / "config.json", hw::json::dump(config_with(blocklist)));
  }
  // Called inside the namespaces: the control port is chosen there.
  int pick_control_port() {
    const int port = free_loopback_port();
    env["HOURWARDEN_CONTROL_PORT"] = std::to_string(port);
    return port;
  }
  std::unique_ptr<ServiceProcess> start(const std::string& name) {
    return std::make_unique<ServiceProcess>(inst, env, scratch.path() / (name + ".out"));
  }
};

bool stopped_cleanly(ServiceProcess& svc) {
  svc.signal(SIGTERM);
  const int st = svc.wait(20s);
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(ServiceInstance, ASecondServiceBesideAFilteringOneExitsWithStatusOneAndChangesNothing) {
  Sandbox sb(Json{"blocked.example"});
  in_namespaces(sb.scratch.path(), [&](Findings& f) {
    NetworkResolver network;
    if (!f.check(until(unfiltered, 10s), "the namespace's resolver does not answer")) return;
    const int port = sb.pick_control_port();
    auto first = sb.start("first");
    if (!f.check(until(filtered, 30s), "the first service never filtered:\n" + first->output())) return;
    f.check(until([&] { return ok(control(port, Json{{"action", "status"}})); }, 20s),
            "the first service's control channel never answered");
    const std::string redirected = slurp("/etc/resolv.conf");

    // Whether asked by name or with no subcommand at all (standard input not a terminal, as a
    // script or a service manager would), the second one stops before touching anything.
    const std::string refusal = "Another Hourwarden service is already running (pid " + std::to_string(first->pid()) + ").";
    for (const auto& args : {std::vector<std::string>{"service"}, std::vector<std::string>{}}) {
      const std::string which = args.empty() ? "no subcommand" : args[0];
      const CmdResult r = sb.inst.run(args, "", sb.env, 30);
      f.check(r.status == 1, which + ": exit status " + std::to_string(r.status) + "\n" + r.out + r.err);
      f.check(r.err.find(refusal) != std::string::npos, which + ": stderr lacks the refusal:\n" + r.err);
      f.check(r.out.find("System DNS") == std::string::npos && r.out.find("DNS enforcement") == std::string::npos,
              which + ": the second service touched the resolver:\n" + r.out);
      f.check(slurp("/etc/resolv.conf") == redirected, which + ": the resolver file changed");
      f.check(filtered(), which + ": the first service no longer filters");
    }
    f.check(ok(control(port, Json{{"action", "status"}})), "the first service stopped answering");
    f.check(first->output().find("System DNS restored") == std::string::npos, "the first service's redirect was undone");

    f.check(stopped_cleanly(*first), "SIGTERM did not end the first service with status 0:\n" + first->output());
    f.check(slurp("/etc/resolv.conf") == ORIGINAL_RESOLV, "the resolver file did not come back");
    // The lock died with its holder: the next start is not refused.
    auto next = sb.start("next");
    f.check(next->logged("DNS enforcement armed", 30s), "a start after the first ended was refused:\n" + next->output());
    f.check(stopped_cleanly(*next), "the next service did not stop cleanly:\n" + next->output());
  });
}

TEST(ServiceInstance, AResolverFileThatCannotBeReplacedIsRedirectedInPlaceAndComesBackWithItsMode) {
  struct Case {
    const char* name;
    bool bind_mounted;  // a container runtime's resolver file: a mount point no rename may replace
  };
  for (const Case c : {Case{"bind-mounted file", true}, Case{"plain file", false}}) {
    SCOPED_TRACE(c.name);
    Sandbox sb(Json{"blocked.example"});
    const fs::path outside = sb.scratch.path() / "resolv.conf.outside";
    in_namespaces(sb.scratch.path(), [&](Findings& f) {
      const fs::path resolv = c.bind_mounted ? outside : fs::path("/etc/resolv.conf");
      write_text(resolv, ORIGINAL_RESOLV);
      ::chmod(resolv.c_str(), 0755);
      if (c.bind_mounted && !f.check(::mount(outside.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0,
                                     "bind mount failed"))
        return;
      NetworkResolver network;
      if (!f.check(until(unfiltered, 10s), "the namespace's resolver does not answer")) return;
      const int port = sb.pick_control_port();
      auto svc = sb.start("svc");
      f.check(until(filtered, 30s), "never filtered:\n" + svc->output());
      f.check(svc->output().find("failed to arm") == std::string::npos, "arming failed:\n" + svc->output());
      f.check(slurp(resolv).find("nameserver 127.0.0.1\n") != std::string::npos, "the file was not redirected:\n" + slurp(resolv));
      f.check(mode_of(resolv) == 0755, "the redirected file lost its mode: " + std::to_string(mode_of(resolv)));

      // Armed, and both the control channel and `hourwarden status` say so.
      Json st;
      f.check(until([&] { return ok(st = control(port, Json{{"action", "status"}})); }, 20s),
              "the control channel never answered");
      f.check(st.is_object() && st.contains("data") && st["data"].value("dns_armed", false) == true, "status data: " + st.dump());
      const CmdResult js = sb.inst.run({"status", "--json"}, "", sb.env, 30);
      Json parsed;
      try {
        parsed = hw::json::parse(js.out);
      } catch (...) {
      }
      f.check(parsed.is_object() && parsed.value("dns_armed", Json()) == true, "status --json: " + js.out + js.err);
      const CmdResult text = sb.inst.run({"status"}, "", sb.env, 30);
      f.check(text.out.find("DNS filtering: on\n") != std::string::npos, "status: " + text.out + text.err);

      f.check(stopped_cleanly(*svc), "SIGTERM did not end the service with status 0:\n" + svc->output());
      f.check(slurp(resolv) == ORIGINAL_RESOLV, "the bytes did not come back:\n" + slurp(resolv));
      f.check(mode_of(resolv) == 0755, "the mode did not come back: " + std::to_string(mode_of(resolv)));
      f.check(slurp("/etc/resolv.conf") == ORIGINAL_RESOLV, "the path does not show the original file");
      f.check(until(unfiltered, 10s), "names are still filtered after the service ended");
    });
  }
}

// Writes config.json as an administrator's tool would: a new file renamed over the old one (the way
// `hourwarden config` saves), or the same file truncated and rewritten (the way some editors save).
void save_replacing(const fs::path& p, const Json& cfg) {
  write_text(fs::path(p.string() + ".new"), hw::json::dump(cfg));
  fs::rename(fs::path(p.string() + ".new"), p);
}
void save_in_place(const fs::path& p, const Json& cfg) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << hw::json::dump(cfg);
}

TEST(ServiceInstance, ConfigJsonChangedOnDiskIsEnforcedWithinATickWithoutARestart) {
  Sandbox sb(Json::array());
  in_namespaces(sb.scratch.path(), [&](Findings& f) {
    NetworkResolver network;
    if (!f.check(until(unfiltered, 10s), "the namespace's resolver does not answer")) return;
    const int port = sb.pick_control_port();
    auto svc = sb.start("svc");
    Json st;
    f.check(until([&] { return ok(st = control(port, Json{{"action", "status"}})); }, 20s),
            "the control channel never answered");
    f.check(st.is_object() && st.contains("data") && st["data"].value("dns_armed", true) == false, "armed with an empty list: " + st.dump());
    const CmdResult text = sb.inst.run({"status"}, "", sb.env, 30);
    f.check(text.out.find("DNS filtering: off\n") != std::string::npos, "status: " + text.out + text.err);
    // The loop is ticking (it counts) before anything changes.
    f.check(until([&] { return slurp(sb.inst.dir() / "usage_file.json").find("\"seconds\": 0") == std::string::npos; }, 20s),
            "the loop never counted:\n" + svc->output());
    f.check(unfiltered(), "filtering with an empty list");

    struct Step {
      const char* name;
      void (*save)(const fs::path&, const Json&);
      Json config;
      bool filters;
    };
    const fs::path cfg = sb.inst.dir() / "config.json";
    for (const Step& s : {Step{"a blocklist saved by renaming", save_replacing, config_with(Json{"blocked.example"}), true},
                          Step{"the list emptied in place", save_in_place, config_with(Json::array()), false}}) {
      const size_t reloads = count_of(svc->output(), RELOADED);
      s.save(cfg, s.config);
      // One tick is 5 seconds; arming or disarming and the lookups take a little more.
      f.check(until(s.filters ? filtered : unfiltered, 15s), std::string(s.name) + ": not in force:\n" + svc->output());
      std::this_thread::sleep_for(7s);  // a further tick and the re-check of a just-written file
      f.check(count_of(svc->output(), RELOADED) == reloads + 1,
              std::string(s.name) + ": reloads logged " + std::to_string(count_of(svc->output(), RELOADED) - reloads));
    }

    // A pause written to the file is followed within a tick too, and it is no change of rules.
    const size_t reloads = count_of(svc->output(), RELOADED);
    save_replacing(cfg, config_with(Json::array(), true));
    f.check(svc->logged("Enforcement paused: skipping limits/usage accumulation", 12s), "the pause was not seen:\n" + svc->output());
    f.check(count_of(svc->output(), RELOADED) == reloads, "a pause reloaded the rules");

    f.check(stopped_cleanly(*svc), "SIGTERM did not end the service with status 0:\n" + svc->output());
  });
}

// The hint's text in one language, from the installed tables.
std::string hint_in(const Installation& inst, const std::string& lang) {
  return hw::json::parse(slurp(inst.dir() / "data" / "shared" / "i18n" / "strings" / (lang + ".json")))["cli_bare_service_hint"];
}

TEST(ServiceInstance, BareHourwardenInATerminalExplainsHowToStartTheServiceInsteadOfStartingIt) {
  Installation inst;
  inst.fake("timedatectl", "echo no");
  struct Case {
    const char* lang;
    const char* locale;
  };
  for (const Case c : {Case{"en", "C.UTF-8"}, Case{"de", "de_DE.UTF-8"}, Case{"ar", "ar_EG.UTF-8"}}) {
    SCOPED_TRACE(c.lang);
    PtySession s(inst, {},
                 {{"LANG", c.locale}, {"LC_ALL", c.locale}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}, {"INVOCATION_ID", ""},
                  {"NOTIFY_SOCKET", ""}, {"XPC_SERVICE_NAME", ""}});
    EXPECT_EQ(s.finish(), 0) << s.screen();
    EXPECT_NE(s.screen().find("Usage: "), std::string::npos) << s.screen();
    // Line breaks on a terminal come back as CR LF; compare the text without them.
    std::string screen = s.screen();
    std::erase(screen, '\r');
    EXPECT_NE(screen.find(hint_in(inst, c.lang)), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Waiting NTP"), std::string::npos) << screen;
  }
  EXPECT_FALSE(fs::exists(inst.dir() / "usage_file.json")) << "a service started";
  EXPECT_TRUE(inst.calls().empty()) << "a system command ran: " << inst.calls().front();

  // The service manager's start of a bare command line is still the service, terminal or not.
  PtySession managed(inst, {}, {{"INVOCATION_ID", "0123456789abcdef"}});
  EXPECT_TRUE(managed.expect("Waiting NTP..")) << managed.screen();
}

}  // namespace
}  // namespace hw::test
