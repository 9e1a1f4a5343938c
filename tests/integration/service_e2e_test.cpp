// `hourwarden service` end to end: the real binary from a temporary installation, fake-bin as its
// whole search path, a fake machine whose resolvers the stateful fakes keep, a real dnsmasq as
// the upstream and dig as the client, all on loopback. Only public surfaces are used: the control
// protocol, DNS, the files of the install directory and the fake machine's state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json_text.h"
#include "foundation/process.h"
#include "foundation/version.h"
#include "support/free_port.h"
#include "support/fake_cloud.h"
#include "support/install_fixture.h"
#include "support/temp_dir.h"
#include "service_sandbox.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using Json = hw::json::Json;
using namespace std::chrono_literals;

int free_port() { return free_loopback_port(); }

bool tcp_open(int port) {
  int fd = connect_tcp(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool udp_free(int port) {
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(u);
  return ok;
}

// dig's whole answer for one A query.
std::string dig(int port, const std::string& name) {
  proc::RunOptions o;
  o.timeout = 10s;
  auto r = proc::system_runner().run({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port), name, "A", "+tries=1",
                                      "+time=3"},
                                     o);
  return r.out;
}
bool nxdomain(const std::string& answer) { return answer.find("status: NXDOMAIN") != std::string::npos; }
bool answered(const std::string& answer, const std::string& address) {
  return answer.find("status: NOERROR") != std::string::npos && answer.find(address) != std::string::npos;
}

// A real dnsmasq on 127.0.0.1 and a free port with a few host records: the machine's upstream.
class Upstream {
 public:
  explicit Upstream(const fs::path& dir) {
    for (int attempt = 0; attempt < 8 && !child_; ++attempt) {
      port_ = free_port();
      std::string error;
      child_ = proc::system_runner().spawn(
          {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
           "--port=" + std::to_string(port_), "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file",
           "--log-facility=" + (dir / "dnsmasq.log").string(), "--user=root",
           "--host-record=allowed.example,10.1.2.3", "--host-record=ads.example,10.9.9.9",
           "--host-record=blocked.example,10.6.6.6"},
          std::nullopt, error);
      if (!child_) continue;
      if (until([&] { return answered(dig(port_, "allowed.example"), "10.1.2.3"); }, 5s)) return;
      child_->terminate();
      child_.reset();
    }
    throw std::runtime_error("dnsmasq did not come up");
  }
  ~Upstream() {
    if (child_) child_->terminate();
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::shared_ptr<proc::Child> child_;
};

// The fake machine: two links that systemd-resolved manages, kept by the stateful fakes.
class Machine {
 public:
  explicit Machine(const fs::path& root) : bin_(root / "machine-bin"), state_(root / "machine") {
    fs::create_directories(bin_);
    fs::path src = fs::path(HW_TEST_SOURCE_ROOT) / "tests" / "fakes";
    for (const char* f : {"common.sh", "resolvectl", "ip"}) fs::copy_file(src / f, bin_ / f);
    fs::create_directories(state_ / "links");
    write_text(state_ / "resolved", "");
    write_text(state_ / "calls.log", "");
    link("enp6s0", 2, {"192.168.1.1"}, {}, "yes");
    link("wlp3s0", 3, {"10.0.0.1", "10.0.0.2"}, {"lan"}, "no");
    write_text(state_ / "links" / "order", "enp6s0\nwlp3s0\n");
  }
  // Puts the stateful fakes in place of the installation's recording defaults.
  void install(Installation& inst) const {
    for (const char* f : {"resolvectl", "ip"})
      inst.fake_script(f, "#!/bin/sh\nexec '" + (bin_ / f).string() + "' \"$@\"\n");
  }
  const fs::path& state() const { return state_; }
  std::string link_dns(const std::string& l) const { return slurp(state_ / "links" / l / "dns"); }
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(state_))
      if (e.is_regular_file() && e.path().filename() != "calls.log") out[fs::relative(e.path(), state_).string()] = slurp(e.path());
    return out;
  }

 private:
  void link(const std::string& name, int index, const std::vector<std::string>& dns,
            const std::vector<std::string>& domains, const std::string& default_route) {
    fs::path d = state_ / "links" / name;
    fs::create_directories(d / "base");
    write_text(d / "index", std::to_string(index) + "\n");
    write_text(d / "up", "");
    std::string dns_lines, domain_lines;
    for (const auto& s : dns) dns_lines += s + "\n";
    for (const auto& s : domains) domain_lines += s + "\n";
    for (const fs::path& where : {d, d / "base"}) {
      write_text(where / "dns", dns_lines);
      write_text(where / "domain", domain_lines);
      write_text(where / "default_route", default_route + "\n");
    }
  }
  fs::path bin_, state_;
};

long long usage_seconds(const Installation& inst) {
  try {
    return hw::json::parse(slurp(inst.dir() / "usage_file.json")).value("seconds", -1LL);
  } catch (...) {
    return -1;
  }
}

// The acknowledgement the cloud received for command `id`, or null while none has arrived.
Json ack_of(const FakeCloud& cloud, const Json& id) {
  for (const auto& r : cloud.syncs())
    if (r.json.is_object() && r.json.contains("acks"))
      for (const auto& a : r.json["acks"])
        if (a.value("id", Json()) == id) return a["result"];
  return nullptr;
}

struct E2E {
  Installation inst;
  TempDir work;
  FakeCloud cloud;
  Machine machine{work.path()};
  Upstream upstream{work.path()};
  int dns_port = free_port();
  int control_port = free_port();
  fs::path clock_ok = work.path() / "clock-verified";
  std::map<std::string, std::string> env;

  E2E() {
    machine.install(inst);
    // The clock check answers "no" until the test says otherwise.
    inst.fake("timedatectl", "if [ -f '" + clock_ok.string() + "' ]; then echo yes; else echo no; fi");
    write_text(work.path() / "resolv.conf", "nameserver 192.168.1.1\n");
    write_text(work.path() / "hosts", "127.0.0.1 localhost\n");
    env = {
        {"HW_FAKE_MACHINE", machine.state().string()},
        {"HOURWARDEN_DNS_PROXY_PORT", std::to_string(dns_port)},
        {"HOURWARDEN_CONTROL_PORT", std::to_string(control_port)},
        {"HOURWARDEN_DNS_UPSTREAMS", "127.0.0.1:" + std::to_string(upstream.port())},
        {"HOURWARDEN_RESOLV_CONF", (work.path() / "resolv.conf").string()},
        {"HOURWARDEN_HOSTS_FILE", (work.path() / "hosts").string()},
        {"HOURWARDEN_NTP_RETRY_SEC", "1"},
        {"HOURWARDEN_PBKDF2_ITERATIONS", "1000"},
        // Nothing may reach a real cloud service.
        {"HOURWARDEN_CLOUD_BASE_URL", cloud.base_url()},
        {"HOURWARDEN_SYNC_INTERVAL_SEC", "1"},
        {"HOURWARDEN_HTTP_TIMEOUT_SEC", "2"},
    };
    Json cfg{{"weekday", profile()}, {"weekend", profile()}, {"DNS_BLOCKLIST", {"blocked.example"}},
             {"ENFORCEMENT_STARTED", true}, {"paused", false}, {"mode", "normal"}};
    write_text(inst.dir() / "config.json", hw::json::dump(cfg));
  }
  std::unique_ptr<ServiceProcess> start(const std::string& name) {
    return std::make_unique<ServiceProcess>(inst, env, work.path() / (name + ".out"));
  }
};

TEST(ServiceE2E, FiltersFromTheStartThenRunsEverythingAndLeavesTheMachineAsItFoundIt) {
  E2E t;
  const auto before = t.machine.snapshot();

  // --- The clock is not verified yet: DNS filtering works, the control port stays closed.
  auto svc = t.start("first");
  ASSERT_TRUE(svc->logged("Waiting NTP..", 30s)) << svc->output();
  ASSERT_TRUE(until([&] { return nxdomain(dig(t.dns_port, "www.blocked.example")); }, 10s)) << svc->output();
  EXPECT_TRUE(answered(dig(t.dns_port, "allowed.example"), "10.1.2.3"));
  EXPECT_EQ(t.machine.link_dns("enp6s0"), "127.0.0.1\n");
  EXPECT_FALSE(tcp_open(t.control_port));
  // A pending shutdown was cancelled first thing.
  EXPECT_THAT(t.inst.calls(), ::testing::Contains("shutdown -c"));
  std::this_thread::sleep_for(1500ms);  // a few more clock checks: still closed
  EXPECT_FALSE(tcp_open(t.control_port));
  EXPECT_FALSE(fs::exists(t.inst.dir() / "usage_history.db"));

  // --- The clock is verified: the control port opens.
  write_text(t.clock_ok, "");
  ASSERT_TRUE(until([&] { return tcp_open(t.control_port); }, 20s)) << svc->output();
  Json status = control(t.control_port, Json{{"action", "status"}});
  ASSERT_EQ(status["ok"], true) << status.dump();

  // --- The first password, then a saved blocklist.
  ASSERT_EQ(control(t.control_port, Json{{"action", "set_password"}, {"payload", {{"new_password", "s3cret"}}}})["ok"],
            true);
  EXPECT_TRUE(fs::exists(t.inst.dir() / "auth.json"));
  Json cfg{{"weekday", profile()}, {"weekend", profile()}, {"DNS_BLOCKLIST", {"blocked.example", "ADS.example"}}};
  Json saved = control(t.control_port, Json{{"action", "save_config"}, {"password", "s3cret"}, {"payload", {{"config", cfg}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_TRUE(svc->logged("Config reloaded via control server", 5s));
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "ads.example")));
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "blocked.example")));
  EXPECT_TRUE(answered(dig(t.dns_port, "allowed.example"), "10.1.2.3"));
  EXPECT_EQ(hw::json::parse(slurp(t.inst.dir() / "config.json"))["DNS_BLOCKLIST"],
            Json({"ads.example", "blocked.example"}));

  // --- The loop counts: the usage file holds 5 seconds a tick (it keeps ticking below, too).
  ASSERT_TRUE(until([&] { return usage_seconds(t.inst) >= 5; }, 15s)) << svc->output();

  // --- Linked to the fake cloud: a sync carries the status, the policy as written, the signing
  // parameters and the queued events.
  t.cloud.accept_token("device-token");
  Json linked = control(t.control_port, Json{{"action", "link_account"},
                                             {"password", "s3cret"},
                                             {"payload", {{"token", "device-token"}, {"device_id", 42},
                                                          {"base_url", t.cloud.base_url()}, {"name", "e2e"}}}});
  ASSERT_EQ(linked["ok"], true) << linked.dump();
  ASSERT_TRUE(t.cloud.wait_for_syncs(1, 20s)) << svc->output();
  const RecordedRequest first_sync = t.cloud.syncs().front();
  EXPECT_TRUE(first_sync.authorized);
  const Json& status_sent = first_sync.json["status"];
  EXPECT_EQ(status_sent["paused"], false);
  EXPECT_EQ(status_sent["ntp_state"], "synced");
  EXPECT_EQ(status_sent["agent_version"], APP_VERSION);
  const Json written = hw::json::parse(slurp(t.inst.dir() / "config.json"));
  EXPECT_EQ(status_sent["policy"], (Json{{"weekday", written["weekday"]}, {"weekend", written["weekend"]}, {"mode", "normal"},
                                {"DNS_BLOCKLIST", {"ads.example", "blocked.example"}}}));
  ASSERT_TRUE(status_sent["control_salt"].is_string()) << status_sent.dump();
  EXPECT_EQ(status_sent["control_iterations"], 1000);
  bool linked_event = false;
  for (const auto& e : first_sync.json["events"]) linked_event |= e["kind"] == "agent_linked";
  EXPECT_TRUE(linked_event) << first_sync.json["events"].dump();

  // --- A signed policy is applied and acknowledged "ok" with the next sync; its replay is refused.
  Json tighter = profile();
  tighter["DAILY_LIMIT_HOURS"] = 10;
  const long long expires = static_cast<long long>(std::time(nullptr)) + 600;
  const Json policy_cmd =
      sign_set_policy("s3cret", status_sent["control_salt"].get<std::string>(), status_sent["control_iterations"].get<int>(), 42,
                      "nonce-policy", expires,
                      Json{{"weekday", tighter}, {"weekend", tighter}, {"DNS_BLOCKLIST_ADD", {"tracker.example"}}}, 1);
  t.cloud.queue_sync_reply(Json{{"commands", {policy_cmd}}});
  ASSERT_TRUE(until([&] { return ack_of(t.cloud, 1) == "ok"; }, 20s)) << svc->output();
  const Json applied = hw::json::parse(slurp(t.inst.dir() / "config.json"));
  EXPECT_EQ(applied["weekday"]["DAILY_LIMIT_HOURS"], 10);
  EXPECT_EQ(applied["DNS_BLOCKLIST"], Json({"ads.example", "blocked.example", "tracker.example"}));
  EXPECT_TRUE(svc->logged("Remote policy applied (signature verified)", 1s));
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "tracker.example")));  // the reload reached the proxy
  Json replay = policy_cmd;
  replay["id"] = 2;
  t.cloud.queue_sync_reply(Json{{"commands", {replay}}});
  ASSERT_TRUE(until([&] { return !ack_of(t.cloud, 2).is_null(); }, 20s)) << svc->output();
  EXPECT_EQ(ack_of(t.cloud, 2), "rejected: replayed nonce");

  // --- A cloud that hangs past the HTTP time-out never holds up the enforcement loop.
  // (A sync body keeps the transfer's average speed up for a few seconds after it is sent, so the
  // client gives up some seconds after the time-out itself: the hold is well past both.)
  t.cloud.hold_replies(12s);
  const size_t before_hold = t.cloud.syncs().size();
  ASSERT_TRUE(until([&] { return t.cloud.syncs().size() > before_hold; }, 20s));  // a request is held
  const long long held_at = usage_seconds(t.inst);
  EXPECT_TRUE(until([&] { return usage_seconds(t.inst) >= held_at + 10; }, 15s))
      << "the loop stopped ticking while the cloud hung\n" << svc->output();
  EXPECT_TRUE(svc->logged("; retrying in ", 12s))
      << "syncs " << before_hold << " -> " << t.cloud.syncs().size() << "\n" << svc->output();  // the time-out, logged with its back-off
  t.cloud.hold_replies(0ms);

  // --- A remote unlock pauses the machine and clears the password.
  const Json unlock{{"id", 3},
                    {"action", "unlock"},
                    {"nonce", "nonce-unlock"},
                    {"expires_at", expires},
                    {"payload", {{"pause", true}, {"clear_password", true}}}};
  t.cloud.queue_sync_reply(Json{{"commands", {unlock}}});
  ASSERT_TRUE(until([&] { return ack_of(t.cloud, 3) == "ok"; }, 30s)) << svc->output();
  EXPECT_TRUE(svc->logged("Remote unlock applied: paused, password cleared", 1s));
  EXPECT_FALSE(fs::exists(t.inst.dir() / "auth.json"));
  EXPECT_EQ(hw::json::parse(slurp(t.inst.dir() / "config.json"))["paused"], true);
  // The next sync reports the pause, and a new first password is accepted again.
  ASSERT_TRUE(until([&] {
    for (const auto& r : t.cloud.syncs())
      for (const auto& e : r.json.value("events", Json::array()))
        if (e["kind"] == "paused" && e["detail"] == Json{{"by", "remote unlock"}}) return true;
    return false;
  }, 20s));
  EXPECT_EQ(control(t.control_port, Json{{"action", "set_password"}, {"payload", {{"new_password", "next"}}}})["ok"],
            true);

  // --- SIGKILL: no hook runs, the redirect stays behind with its record.
  svc->signal(SIGKILL);
  ASSERT_NE(svc->wait(10s), -1);
  EXPECT_EQ(t.machine.link_dns("enp6s0"), "127.0.0.1\n");
  EXPECT_TRUE(fs::exists(t.inst.dir() / "dns_state.json"));

  // --- A restart undoes the leftover redirect before arming again.
  auto again = t.start("second");
  ASSERT_TRUE(again->logged("System DNS restored", 20s)) << again->output();
  ASSERT_TRUE(again->logged("DNS enforcement armed (3 patterns)", 20s)) << again->output();
  EXPECT_LT(again->output().find("System DNS restored"), again->output().find("DNS enforcement armed"));
  ASSERT_TRUE(until([&] { return tcp_open(t.control_port); }, 20s)) << again->output();
  EXPECT_TRUE(nxdomain(dig(t.dns_port, "ads.example")));

  // --- SIGTERM: the proxy stops, the machine gets its resolvers back, the exit status is 0.
  again->signal(SIGTERM);
  int st = again->wait(20s);
  ASSERT_NE(st, -1) << again->output();
  ASSERT_TRUE(WIFEXITED(st)) << again->output();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(t.machine.snapshot(), before);
  EXPECT_FALSE(fs::exists(t.inst.dir() / "dns_state.json"));
  EXPECT_TRUE(udp_free(t.dns_port));
  EXPECT_FALSE(tcp_open(t.control_port));

  // Neither run met a data race (a ThreadSanitizer build reports on the service's output).
  for (auto* p : {svc.get(), again.get()}) EXPECT_EQ(p->output().find("ThreadSanitizer"), std::string::npos) << p->output();
  t.inst.check_tripwires();
}


TEST(ServiceE2E, AStartUpFailureIsLoggedAndEndsWithStatusZeroLeavingTheMachineAlone) {
  E2E t;
  const auto before = t.machine.snapshot();
  // A profile that is not an object: the early read fails (no filtering), then the counter.
  write_text(t.inst.dir() / "config.json", R"({"weekday": 5, "DNS_BLOCKLIST": ["blocked.example"]})");
  auto svc = t.start("broken");
  int st = svc->wait(30s);
  ASSERT_NE(st, -1) << svc->output();
  ASSERT_TRUE(WIFEXITED(st)) << svc->output();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  const std::string out = svc->output();
  EXPECT_NE(out.find("Early config read failed (proxy starts with empty blocklist): config weekday is not an object: 5"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Service Error: config weekday is not an object: 5"), std::string::npos) << out;
  EXPECT_EQ(out.find("DNS enforcement armed"), std::string::npos) << out;
  EXPECT_EQ(t.machine.snapshot(), before);
  EXPECT_EQ(out.find("ThreadSanitizer"), std::string::npos) << out;
}

}  // namespace
}  // namespace hw::test
