#pragma once
// The sandbox of the service's end-to-end tests: the real binary from a temporary installation,
// fake-bin as its whole search path, a fake machine whose resolvers the stateful fakes keep, a real
// dnsmasq as the upstream and dig as the client, all on loopback. Only public surfaces are used:
// the control protocol, DNS, the files of the install directory and the fake machine's state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json_text.h"
#include "foundation/process.h"
#include "support/fake_cloud.h"
#include "support/free_port.h"
#include "support/install_fixture.h"
#include "support/temp_dir.h"

namespace hw::test::sandbox {

namespace fs = std::filesystem;
using Json = hw::json::Json;
using namespace std::chrono_literals;

inline int free_port() { return free_loopback_port(); }

inline int connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool tcp_open(int port) {
  int fd = connect_tcp(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline bool udp_free(int port) {
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(u);
  return ok;
}

// One request line, one reply line, as the tray sends them. Null when there is no reply.
inline Json control(int port, const Json& request) {
  int fd = connect_tcp(port);
  if (fd < 0) return nullptr;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line = hw::json::dump(request) + "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while (reply.find('\n') == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  ::close(fd);
  try {
    return hw::json::parse(reply.substr(0, reply.find('\n')));
  } catch (...) {
    return nullptr;
  }
}

// The service answers every action: its start-up is done (before that, `status` says it is starting
// and everything else is refused).
inline bool serving(int port) {
  const Json status = control(port, Json{{"action", "status"}});
  return status.is_object() && status.value("ok", false) && status["data"].value("starting", true) == false;
}

inline bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// dig's whole answer for one A query.
inline std::string dig(int port, const std::string& name) {
  proc::RunOptions o;
  o.timeout = 10s;
  auto r = proc::system_runner().run({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port), name, "A", "+tries=1",
                                      "+time=3"},
                                     o);
  return r.out;
}
inline bool nxdomain(const std::string& answer) { return answer.find("status: NXDOMAIN") != std::string::npos; }
inline bool answered(const std::string& answer, const std::string& address) {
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

// `hourwarden service` running, its output in a file the test reads at any moment.
class ServiceProcess {
 public:
  pid_t pid() const { return pid_; }
  ServiceProcess(const Installation& inst, const std::map<std::string, std::string>& extra, const fs::path& out)
      : out_(out) {
    auto env = inst.base_env();
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& s : envs) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    std::string exe = inst.exe().string(), cmd = "service";
    char* argv[] = {exe.data(), cmd.data(), nullptr};
    std::string dir = inst.dir().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv, cenv.data());
      ::_exit(127);
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return slurp(out_); }
  bool logged(const std::string& text, std::chrono::milliseconds limit) const {
    return until([&] { return output().find(text) != std::string::npos; }, limit);
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The wait status, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit) {
    int st = -1;
    until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
    if (st != -1) reaped_ = true;
    return reaped_ ? st : -1;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// "HH:MM" `hours` from now, local time.
inline std::string hours_from_now(int hours) {
  std::time_t t = std::time(nullptr) + hours * 3600;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

inline Json profile() {
  // A long budget and a block window well away from now: the service enforces, but nothing fires.
  return Json{{"DAILY_LIMIT_HOURS", 20}, {"BLOCK_START", hours_from_now(3)}, {"BLOCK_END", hours_from_now(4)},
              {"POMODORO_START", nullptr}};
}

inline long long usage_seconds(const Installation& inst) {
  try {
    return hw::json::parse(slurp(inst.dir() / "usage_file.json")).value("seconds", -1LL);
  } catch (...) {
    return -1;
  }
}

// The acknowledgement the cloud received for command `id`, or null while none has arrived.
inline Json ack_of(const FakeCloud& cloud, const Json& id) {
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

}  // namespace hw::test::sandbox
