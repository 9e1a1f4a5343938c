// Whatever happens (arming, re-arming with another list, disarming, a kill at any point of an
// installation, restarts, restore-dns), once the machine is recovered its resolver settings and
// firewall rules are exactly what they were and no record is left. Sequences are generated from
// a fixed seed, on each backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>

#include "dns/enforcement.h"
#include "dns/redirect/redirect.h"
#include "fake_machine.h"
#include "support/log_capture.h"

namespace hw::dns {
namespace {

namespace fs = std::filesystem;
using hw::test::FakeMachine;
using hw::test::read_text;
using hw::test::write_text;

enum class Backend { Resolvectl, ResolvConf, MacOS, Windows };

// Lets `budget` commands run, then the process dies by SIGKILL before the next one.
class KillingRunner : public proc::Runner {
 public:
  explicit KillingRunner(int budget) : budget_(budget) {}
  proc::RunResult run(const proc::Argv& argv, const proc::RunOptions& o) override {
    if (budget_-- <= 0) ::raise(SIGKILL);
    return proc::system_runner().run(argv, o);
  }
  std::shared_ptr<proc::Child> spawn(const proc::Argv& a, const std::optional<proc::Env>& e, std::string& err) override {
    return proc::system_runner().spawn(a, e, err);
  }

 private:
  int budget_;
};

std::vector<std::string> pick_servers(std::mt19937& rng) {
  static const std::vector<std::string> pool{"192.168.1.1", "10.0.0.1", "10.0.0.2", "172.16.5.5", "9.9.9.9"};
  std::vector<std::string> out;
  int n = static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    const auto& s = pool[rng() % pool.size()];
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// Returns about how many commands one installation runs on it, so that kills land inside one.
int random_machine(FakeMachine& m, Backend b, std::mt19937& rng) {
  int n = 1 + static_cast<int>(rng() % 3);
  switch (b) {
    case Backend::Resolvectl: {
      m.resolved(true);
      static const std::vector<std::vector<std::string>> domains{{}, {"lan"}, {"~corp.example", "corp.example"}};
      for (int i = 0; i < n; ++i)
        m.link("eth" + std::to_string(i), pick_servers(rng), domains[rng() % domains.size()], rng() % 2 ? "yes" : "no",
               rng() % 5 != 0);
      break;
    }
    case Backend::ResolvConf: {
      int kind = static_cast<int>(rng() % 4);
      std::string content = "# generated\n";
      for (const auto& s : pick_servers(rng)) content += "nameserver " + s + "\n";
      if (rng() % 2) content += "search lan\r\n\xfe\n";
      if (kind == 0 || kind == 1) {
        write_text(m.resolv_conf(), content);
      } else if (kind == 2) {
        write_text(m.install() / "stub.conf", content);
        fs::create_symlink(m.install() / "stub.conf", m.resolv_conf());
      }  // kind 3: no file at all
      break;
    }
    case Backend::MacOS:
      for (int i = 0; i < n; ++i) m.service("Service " + std::to_string(i), pick_servers(rng), rng() % 4 != 0);
      break;
    case Backend::Windows:
      for (int i = 0; i < n; ++i) {
        bool dhcp = rng() % 2;
        m.adapter("Adapter " + std::to_string(i), dhcp, pick_servers(rng), rng() % 5 == 0 ? "disconnected" : "connected",
                  dhcp, dhcp ? "" : "192.168.1.254");
      }
      if (rng() % 3 == 0) m.failing_rules({"hourwarden-doh-block-Quad9"});
      if (rng() % 2) m.firewall_rule("Unrelated rule");
      break;
  }
  switch (b) {
    case Backend::Resolvectl: return 4 + 5 * n;
    case Backend::ResolvConf: return 3;
    case Backend::MacOS: return 4 + 2 * n;
    case Backend::Windows: return 3 + 2 * n + 24;
  }
  return 10;
}

Platform platform_of(Backend b) {
  return b == Backend::MacOS ? Platform::Darwin : b == Backend::Windows ? Platform::Windows : Platform::Linux;
}

EnforcementOptions options_for(const FakeMachine& m, proc::Runner* runner = nullptr) {
  EnforcementOptions o;
  o.redirect = m.ctx();
  o.redirect.runner = runner;
  ProxyOptions po = default_proxy_options();
  po.host = "127.0.0.1";
  po.port = 0;
  o.proxy = po;
  o.upstreams = std::vector<std::string>{"127.0.0.1:9"};
  return o;
}

// One generated case; returns the operations it ran, for the failure message.
std::string run_case(Backend backend, unsigned seed) {
  std::mt19937 rng(seed);
  FakeMachine m(platform_of(backend));
  const int install_commands = random_machine(m, backend, rng);
  const auto before = m.snapshot();
  std::ostringstream trace;
  std::unique_ptr<DnsEnforcement> service;
  auto start_service = [&] {
    service = std::make_unique<DnsEnforcement>(options_for(m));
    redirect::restore_dns_redirect(m.ctx());  // the start-up rollback
  };
  const std::vector<std::string> list_a{"blocked.example"}, list_b{"other.example", "re:^ads\\."};
  int steps = 2 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 9) {
      case 0:
      case 1:
        trace << "arm ";
        if (!service) start_service();
        service->apply(list_a);
        break;
      case 2:
        trace << "rearm ";
        if (!service) start_service();
        service->apply(list_b, true);
        break;
      case 3:
        trace << "disarm ";
        if (!service) start_service();
        service->apply({});
        break;
      case 4:
      case 8: {
        // Mostly inside the installation, sometimes after it (killed while armed).
        int budget = static_cast<int>(rng() % static_cast<unsigned>(install_commands + 4));
        trace << "crash@" << budget << " ";
        service.reset();  // the running service is killed: its redirect stays in place
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
          KillingRunner killer(budget);
          DnsEnforcement child(options_for(m, &killer));
          redirect::RedirectContext ctx = m.ctx();
          ctx.runner = &killer;
          redirect::restore_dns_redirect(ctx);
          child.apply(list_a);
          ::raise(SIGKILL);  // killed while armed, if the budget lasted that long
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        break;
      }
      case 5:
        trace << "kill ";
        service.reset();
        break;
      case 6:
        trace << "restore-dns ";
        redirect::restore_dns_redirect(m.ctx());
        break;
      case 7:
        trace << "restart ";
        service.reset();
        start_service();
        break;
    }
  }
  switch (rng() % 3) {
    case 0:
      trace << "| teardown";
      if (service) service->_teardown();
      else redirect::restore_dns_redirect(m.ctx());
      break;
    case 1:
      trace << "| restore-dns";
      redirect::restore_dns_redirect(m.ctx());
      break;
    default:
      trace << "| restart";
      service.reset();
      start_service();
      break;
  }
  service.reset();
  bool same = m.snapshot() == before;
  bool gone = !m.has_record();
  if (same && gone) return "";
  std::ostringstream why;
  why << "seed " << seed << ": " << trace.str() << (same ? "" : " [machine differs]") << (gone ? "" : " [record left]");
  if (!same) {
    auto after = m.snapshot();
    for (const auto& [k, v] : before)
      if (!after.count(k) || after[k] != v) why << "\n  " << k << ": '" << v << "' -> '" << (after.count(k) ? after[k] : "<gone>") << "'";
    for (const auto& [k, v] : after)
      if (!before.count(k)) why << "\n  new " << k << ": '" << v << "'";
  }
  return why.str();
}

// Every backend runs about a hundred cases of its own seeds, in shards that each stay well
// inside a test's time limit (Windows cases run the most commands: twelve firewall rules).
struct Shard {
  Backend backend;
  unsigned seed;
  const char* name;
  int cases;
};

void PrintTo(const Shard& s, std::ostream* os) { *os << s.name; }

int case_count(const Shard& s) {
  const char* v = std::getenv("HW_PROPERTY_CASES");  // a quicker or longer run by hand
  return v ? std::atoi(v) : s.cases;
}

class RedirectProperty : public ::testing::TestWithParam<Shard> {};

TEST_P(RedirectProperty, MachineEndsAsItBeganAndNoRecordIsLeft) {
  hw::test::LogCapture log;  // the cases log a lot; keep it out of the test output
  int failures = 0;
  for (int i = 0; i < case_count(GetParam()) && failures < 3; ++i) {
    std::string why = run_case(GetParam().backend, GetParam().seed + static_cast<unsigned>(i));
    if (!why.empty()) {
      ++failures;
      ADD_FAILURE() << why;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RedirectProperty,
                         ::testing::Values(Shard{Backend::Resolvectl, 1000, "LinuxResolvectl1", 50},
                                           Shard{Backend::Resolvectl, 1500, "LinuxResolvectl2", 50},
                                           Shard{Backend::ResolvConf, 2000, "LinuxResolvConf", 100},
                                           Shard{Backend::MacOS, 3000, "MacOS1", 50},
                                           Shard{Backend::MacOS, 3500, "MacOS2", 50},
                                           Shard{Backend::Windows, 4000, "Windows1", 35},
                                           Shard{Backend::Windows, 4500, "Windows2", 35},
                                           Shard{Backend::Windows, 5000, "Windows3", 35}),
                         [](const ::testing::TestParamInfo<Shard>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hw::dns
