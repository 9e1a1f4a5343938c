// The control port against a look-alike listener: a program of another account (`setpriv
// --reuid=nobody`) that listens where the service would. The tray's client must send it nothing;
// the service, started while the port is held, names the holder once and takes the port when it
// is freed; while the clock is not verified yet, `status` says the service is starting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "control/client.h"
#include "control/server.h"
#include "foundation/json_text.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "e2e_sandbox.h"
#include "support/free_port.h"
#include "support/install_fixture.h"
#include "support/temp_dir.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using Json = hw::json::Json;
using namespace std::chrono_literals;
using sandbox::ServiceProcess;
using sandbox::slurp;
using sandbox::until;

// squatter.py as nobody, logging into a folder that account may write.
class Squatter {
 public:
  Squatter(int port, const std::string& family, const std::string& mode) {
    fs::permissions(dir_.path(), fs::perms::all);
    std::string error;
    child_ = proc::system_runner().spawn(
        {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
         (fs::path(HW_TEST_SOURCE_ROOT) / "tests" / "integration" / "squatter.py").string(), std::to_string(port), family,
         mode, dir_.path().string()},
        std::nullopt, error);
    if (!child_) throw std::runtime_error("squatter: " + error);
    if (!until([&] { return fs::exists(dir_ / "ready"); }, 10s)) throw std::runtime_error("the squatter did not listen");
    pid_ = std::stol(read_text(dir_ / "ready"));
  }
  ~Squatter() { stop(); }
  void stop() {
    if (child_) child_->terminate();
    child_.reset();
  }
  long pid() const { return pid_; }
  // One line per connection it took: the bytes that came.
  std::string received() const { return fs::exists(dir_ / "bytes") ? read_text(dir_ / "bytes") : ""; }

 private:
  TempDir dir_;
  std::shared_ptr<proc::Child> child_;
  long pid_ = 0;
};

// Whether this machine lets the test be another account (it runs as root).
bool can_be_nobody() {
  proc::RunOptions o;
  o.timeout = 10s;
  auto r = proc::system_runner().run({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/id", "-u"}, o);
  return ::geteuid() == 0 && r.out.find("65534") != std::string::npos;
}

TEST(ControlPort, TheClientSendsNothingToAListenerOfAnotherAccount) {
  if (!can_be_nobody()) GTEST_SKIP() << "needs root and setpriv to play another account";
  struct Case {
    const char* name;
    const char* family;
    const char* mode;
  };
  // The look-alike accepts at once; or lets the connection wait in its queue; or listens on the
  // IPv6 wildcard, which takes IPv4 connections too.
  for (const Case& c : {Case{"accepts", "v4", "accept"}, Case{"queues", "v4", "late"}, Case{"dual stack", "v6", "accept"}}) {
    SCOPED_TRACE(c.name);
    const int port = free_loopback_port();
    Squatter squatter(port, c.family, c.mode);
    const Json reply = control::send_command("pause", "the owner's password", std::nullopt, 5.0, port);
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply.value("error_key", ""), "control_port_held") << reply.dump();
    // This test runs as root, so it may see the other account's process.
    EXPECT_EQ(reply.value("holder_pid", 0L), squatter.pid()) << reply.dump();
    EXPECT_EQ(reply.value("error", ""), "the control port is held by another program (pid " + std::to_string(squatter.pid()) + ")");
    // The look-alike took the connection (at once, or later from its queue) and got not one byte.
    ASSERT_TRUE(until([&] { return !squatter.received().empty(); }, 10s));
    EXPECT_EQ(squatter.received(), "0\n");
  }
}

TEST(ControlPort, TheClientTalksToTheServiceAccountAndReportsAnEmptyPort) {
  // The real server, as root: the check passes and the request is answered.
  TempDir dir;
  paths::set_base_dir_for_tests(dir.path());
  set_log_file_for_tests(dir / "notify.log");
  control::ControlServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  auto server = std::make_unique<control::ControlServer>(control::ReloadCallback{}, control::CloudLinkCallback{}, o);
  server->start();
  ASSERT_TRUE(server->running());
  const int port = server->port();
  if (::geteuid() == 0) EXPECT_EQ(control::send_command("status", std::nullopt, std::nullopt, 5.0, port)["ok"], true);
  // The check is what decides: one that refuses keeps even the real service from getting bytes.
  control::set_listener_check([](const net::Endpoint4&, const net::Endpoint4&) {
    net::ListenerVerdict v;
    v.holder.pid = 4242;
    return v;
  });
  const size_t before = server->verifications();
  Json refused = control::send_command("pause", "pw", std::nullopt, 5.0, port);
  control::set_listener_check({});
  EXPECT_EQ(refused["holder_pid"], 4242);
  EXPECT_EQ(server->verifications(), before);
  server.reset();
  // Nobody listens: the usual "not reachable", not a port held.
  Json none = control::send_command("status", std::nullopt, std::nullopt, 2.0, port);
  EXPECT_EQ(none.value("error", "").rfind("service not reachable (is it running?): ", 0), 0u) << none.dump();
  EXPECT_FALSE(none.contains("error_key"));
}

TEST(ControlPort, TheServerTellsClientsApartByAccountAndProcess) {
  if (!can_be_nobody()) GTEST_SKIP() << "needs root and setpriv to play another account";
  // A listener of ours; one client from this process, one from a process of another account.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  auto accept_one = [&](net::Endpoint4& local, net::Endpoint4& peer) {
    sockaddr_in p{}, l{};
    socklen_t pl = sizeof p, ll = sizeof l;
    int fd = ::accept(lfd, reinterpret_cast<sockaddr*>(&p), &pl);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll);
    local = {ntohl(l.sin_addr.s_addr), ntohs(l.sin_port)};
    peer = {ntohl(p.sin_addr.s_addr), ntohs(p.sin_port)};
    return fd;
  };

  struct Case {
    const char* name;
    bool other_account;
  };
  for (const Case& c : {Case{"this process", false}, Case{"another account's process", true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<proc::Child> child;
    int mine = -1;
    long expected_pid = ::getpid();
    if (c.other_account) {
      std::string error;
      child = proc::system_runner().spawn(
          {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
           "import socket,time; s=socket.create_connection(('127.0.0.1', " + std::to_string(port) + ")); time.sleep(30)"},
          std::nullopt, error);
      ASSERT_TRUE(child) << error;
      expected_pid = child->pid();
    } else {
      mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    net::Endpoint4 local, peer;
    int served = accept_one(local, peer);
    auto who = net::identify_peer(local, peer);
    ASSERT_TRUE(who.has_value());
    EXPECT_EQ(who->account, c.other_account ? "uid:65534" : "uid:0");
    EXPECT_EQ(who->pid, expected_pid);
    if (c.other_account) EXPECT_EQ(who->program, "python3");
    // The listener's side: this process, root.
    auto holder = net::port_holder(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, ::getpid());
    EXPECT_TRUE(holder->privileged);
    ::close(served);
    if (mine >= 0) ::close(mine);
    if (child) child->terminate();
  }
  ::close(lfd);
}

// A service sandbox without DNS filtering: fake-bin as the whole PATH, an empty blocklist, and a
// clock check that answers "no" until the test creates a file.
struct Sandbox {
  Installation inst;
  TempDir work;
  int control_port = free_loopback_port();
  fs::path clock_ok = work.path() / "clock-verified";
  std::map<std::string, std::string> env;

  Sandbox() {
    inst.fake("timedatectl", "if [ -f '" + clock_ok.string() + "' ]; then echo yes; else echo no; fi");
    write_text(work.path() / "resolv.conf", "nameserver 192.168.1.1\n");
    write_text(work.path() / "hosts", "127.0.0.1 localhost\n");
    env = {
        {"HOURWARDEN_DNS_PROXY_PORT", std::to_string(free_loopback_port())},
        {"HOURWARDEN_CONTROL_PORT", std::to_string(control_port)},
        {"HOURWARDEN_RESOLV_CONF", (work.path() / "resolv.conf").string()},
        {"HOURWARDEN_HOSTS_FILE", (work.path() / "hosts").string()},
        {"HOURWARDEN_NTP_RETRY_SEC", "1"},
        {"HOURWARDEN_PBKDF2_ITERATIONS", "1000"},
        {"HOURWARDEN_CLOUD_BASE_URL", "https://127.0.0.1:9"},
    };
    const Json profile{{"DAILY_LIMIT_HOURS", 20}, {"BLOCK_START", nullptr}, {"BLOCK_END", nullptr}, {"POMODORO_START", nullptr}};
    write_text(inst.dir() / "config.json", hw::json::dump(Json{{"weekday", profile}, {"weekend", profile}, {"DNS_BLOCKLIST", Json::array()},
                                                           {"ENFORCEMENT_STARTED", true}, {"paused", false}}));
  }
  Json send(const std::string& action, const std::optional<std::string>& password = std::nullopt, const Json& payload = Json::object()) {
    return control::send_command(action, password, payload, 5.0, control_port);
  }
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ControlPort, AServiceStartedWhileThePortIsHeldNamesTheHolderOnceAndTakesThePortWhenFreed) {
  if (!can_be_nobody()) GTEST_SKIP() << "needs root and setpriv to play another account";
  Sandbox t;
  auto squatter = std::make_unique<Squatter>(t.control_port, "v4", "accept");
  const long holder = squatter->pid();
  auto svc = std::make_unique<ServiceProcess>(t.inst, t.env, t.work.path() / "service.out");
  ASSERT_TRUE(svc->logged("Waiting NTP..", 30s)) << svc->output();
  const std::string held = "Control port 127.0.0.1:" + std::to_string(t.control_port) + " is held by pid " +
                           std::to_string(holder) + " (python3), account uid:65534; retrying every 3 s";
  ASSERT_TRUE(svc->logged(held, 10s)) << svc->output();
  // The tray, meanwhile, sends the look-alike nothing.
  Json r = t.send("set_password", std::nullopt, Json{{"new_password", "s3cret"}});
  EXPECT_EQ(r.value("error_key", ""), "control_port_held") << r.dump();
  std::this_thread::sleep_for(7s);  // two more attempts to bind: still one line
  EXPECT_EQ(count_of(svc->output(), "is held by"), 1u) << svc->output();
  EXPECT_EQ(svc->output().find("Control server listening"), std::string::npos);

  // Freed: the service takes the port within one retry, and it is still waiting for the clock.
  squatter->stop();
  ASSERT_TRUE(svc->logged("Control server listening on 127.0.0.1:" + std::to_string(t.control_port), 10s)) << svc->output();
  EXPECT_EQ(squatter->received(), "0\n");
  Json status = t.send("status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["data"]["starting"], true);
  for (const char* action : {"set_password", "dns_stats", "pause", "report_app_usage"})
    EXPECT_EQ(t.send(action, "pw", Json{{"new_password", "s3cret"}})["error"], "service is starting") << action;
  EXPECT_FALSE(fs::exists(t.inst.dir() / "auth.json"));

  // The clock is verified: the same server answers every action.
  write_text(t.clock_ok, "");
  ASSERT_TRUE(until([&] { return t.send("status")["data"]["starting"] == false; }, 20s)) << svc->output();
  EXPECT_EQ(t.send("set_password", std::nullopt, Json{{"new_password", "s3cret"}})["ok"], true);
  EXPECT_EQ(t.send("pause", "s3cret")["ok"], true);
  EXPECT_EQ(count_of(svc->output(), "Control server listening"), 1u) << svc->output();
  svc->signal(SIGTERM);
  EXPECT_NE(svc->wait(20s), -1) << svc->output();
  t.inst.check_tripwires();
}

TEST(ControlPort, StatusDuringTheClockWaitSaysStartingWithWhatItCanRead) {
  Sandbox t;
  Json cfg = hw::json::parse(read_text(t.inst.dir() / "config.json"));
  cfg["paused"] = true;
  cfg["ENFORCEMENT_STARTED"] = false;
  write_text(t.inst.dir() / "config.json", hw::json::dump(cfg));
  auto svc = std::make_unique<ServiceProcess>(t.inst, t.env, t.work.path() / "service.out");
  ASSERT_TRUE(svc->logged("Waiting NTP..", 30s)) << svc->output();
  Json status = t.send("status");
  ASSERT_EQ(status["ok"], true) << status.dump() << svc->output();
  EXPECT_EQ(status["data"], (Json{{"paused", true}, {"password_set", false}, {"enforcement_started", false}, {"linked", false},
                                  {"linked_name", nullptr}, {"linked_base_url", nullptr}, {"accept_remote_unlock", nullptr},
                                  {"dns_armed", false}, {"starting", true}}));
  svc->signal(SIGTERM);
  EXPECT_NE(svc->wait(20s), -1) << svc->output();
}

}  // namespace
}  // namespace hw::test
