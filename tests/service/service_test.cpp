// The assembled service with the real DNS enforcement over the fake machine, the real control
// handler and stores in a temporary install directory, and a clock that needs no waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "control/control_env.h"
#include "dns/redirect/redirect.h"
#include "enforcement/rig.h"
#include "foundation/config.h"
#include "foundation/config_lock.h"
#include "foundation/version.h"
#include "foundation/paths.h"
#include "foundation/state.h"
#include "redirect/fake_machine.h"
#include "service/service.h"
#include "support/fake_clock.h"

namespace hw::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::FakeMachine;
using test::read_text;
using test::write_text;

// The counter's state: config.json from the real file, the usage file in memory.
struct FileConfigState : test::MemState {
  std::string read_error;  // non-empty: reading the merged view fails with it
  Json read_raw() override { return config::read_raw(); }
  Json read_config(const std::filesystem::path& p) override {
    if (!read_error.empty()) throw std::runtime_error(read_error);
    return config::read_config(p);
  }
};

// Records what the service queues and whether it was started.
struct FakeCloud : CloudLink {
  std::vector<std::string>& record;
  std::vector<std::string> events;
  explicit FakeCloud(std::vector<std::string>& r) : record(r) {}
  void start() override { record.push_back("cloud.start"); }
  void enqueue(const std::string& kind) override { events.push_back(kind); }
};

Json profile(int hours) {
  return Json{{"DAILY_LIMIT_HOURS", hours}, {"BLOCK_START", "23:00"}, {"BLOCK_END", "05:00"}, {"POMODORO_START", nullptr}};
}

struct ServiceTest : test::InstallTest {
  FakeMachine machine;
  test::FakeClock clock{test::local_time(2024, 3, 4, 12, 0, 0)};  // a Monday
  FileConfigState state;
  std::vector<std::string> steps;
  std::string ntp_answer = "unsynced";
  FakeCloud* cloud = nullptr;
  // Observed when the counter is built, i.e. during the clock wait.
  bool armed_during_wait = false, control_during_wait = false, cloud_during_wait = true;
  Json status_during_wait, pause_during_wait;
  std::vector<std::string> links_during_wait;

  void SetUp() override {
    InstallTest::SetUp();
    machine.resolved(true);
    machine.link("enp6s0", {"192.168.1.1"}, {}, "yes");
  }

  void write_config(const Json& cfg) { config::write_config(cfg, dir() / "config.json", 4); }

  ServiceParts parts() {
    ServiceParts p;
    p.protect_config = [this] { steps.push_back("protect_config"); };
    p.cleanup_legacy_hosts = [this] { steps.push_back("cleanup_legacy_hosts"); };
    p.load_early_config = [this] {
      steps.push_back("load_early_config");
      return enforcement::load_config(state);
    };
    p.make_dns = [this] {
      steps.push_back("make_dns");
      dns::EnforcementOptions o;
      o.redirect = machine.ctx();
      dns::ProxyOptions po = dns::default_proxy_options();
      po.host = "127.0.0.1";
      po.port = 0;
      o.proxy = po;
      o.upstreams = std::vector<std::string>{"127.0.0.1:9"};
      return std::make_unique<dns::DnsEnforcement>(o);
    };
    p.install_shutdown_hooks = [this](std::shared_ptr<dns::DnsEnforcement>) { steps.push_back("install_shutdown_hooks"); };
    p.restore_redirect = [this] {
      steps.push_back("restore_redirect");
      dns::redirect::restore_dns_redirect(machine.ctx());
    };
    p.make_usage = [this] {
      steps.push_back("make_usage");
      armed_during_wait = service->dns() && service->dns()->armed();
      links_during_wait = machine.link_dns("enp6s0");
      control_during_wait = service->control() != nullptr && service->control()->running();
      if (control_during_wait) {
        status_during_wait = service->control()->handle_request(Json{{"action", "status"}});
        pause_during_wait = service->control()->handle_request(Json{{"action", "pause"}, {"password", "pw"}});
      }
      cloud_during_wait = service->cloud() != nullptr;
      enforcement::UsageDeps d;
      d.clock = &clock;
      d.state = &state;
      d.ntp_state = [] { return std::string("synced"); };
      return std::make_unique<enforcement::UsageManager>(true, d);
    };
    p.make_usage_db = [this] {
      steps.push_back("make_usage_db");
      return std::make_unique<history::UsageDB>(std::nullopt, &clock);
    };
    p.make_dns_stats_db = [this] {
      steps.push_back("make_dns_stats_db");
      return std::make_unique<history::DnsStatsDB>(std::nullopt, &clock);
    };
    p.protect_private = [this](const std::filesystem::path& f) { steps.push_back("protect_private " + f.filename().string()); };
    p.make_cloud = [this](Service&) {
      steps.push_back("make_cloud");
      auto c = std::make_unique<FakeCloud>(steps);
      cloud = c.get();
      return c;
    };
    p.make_control = [this](Service& s) {
      steps.push_back("make_control");
      control::ControlServerOptions o;
      o.port = 0;
      o.starting = true;
      o.handler.failure_delay = std::chrono::milliseconds(0);
      return std::make_unique<control::ControlServer>([&s] { s._reload_config(); },
                                                      [&s](const std::string& k) { s._on_cloud_link(k); }, o);
    };
    p.run_loop = [this](Service&) { steps.push_back("run_loop"); };
    p.flush_dns_cache = [this] { steps.push_back("flush_dns_cache"); };
    p.ntp_state = [this] { return ntp_answer; };
    return p;
  }

  Service& make() {
    service = std::make_unique<Service>(parts());
    return *service;
  }

  Json ask(const Json& request) { return service->control()->handle_request(request); }

  std::unique_ptr<Service> service;
};

TEST_F(ServiceTest, StartsInOrderWithFilteringAlreadyUpDuringTheClockWait) {
  write_config(Json{{"weekday", profile(3)}, {"weekend", profile(4)}, {"DNS_BLOCKLIST", {"blocked.example"}}});
  Service& s = make();
  s.start();
  EXPECT_THAT(steps, ElementsAre("make_control", "protect_config", "cleanup_legacy_hosts", "load_early_config",
                                 "make_dns", "install_shutdown_hooks", "restore_redirect", "make_usage", "make_usage_db",
                                 "make_dns_stats_db", "protect_private dns_stats.db", "make_cloud", "cloud.start"));
  // While the clock check waited: the proxy answered and the machine pointed at it; the control
  // port was the service's already but answered only `status`, as starting; no cloud yet.
  EXPECT_TRUE(armed_during_wait);
  EXPECT_THAT(links_during_wait, ElementsAre("127.0.0.1"));
  EXPECT_TRUE(control_during_wait);
  EXPECT_EQ(status_during_wait["data"]["starting"], true) << status_during_wait.dump();
  EXPECT_EQ(pause_during_wait, (Json{{"ok", false}, {"error", "service is starting"}}));
  EXPECT_FALSE(cloud_during_wait);
  EXPECT_TRUE(s.control()->running());
  EXPECT_FALSE(s.control()->starting());
  EXPECT_EQ(s.control()->handle_request(Json{{"action", "status"}})["data"]["starting"], false);
  EXPECT_EQ(s.usage()->_daily_limit_sec(), 3 * 3600);
  s.run();
  EXPECT_EQ(steps.back(), "run_loop");
}

TEST_F(ServiceTest, AnUnusableEarlyConfigurationCostsOnlyTheFiltering) {
  struct Case {
    std::string name;
    std::string file;
    std::string read_error;
    bool start_fails;
    bool armed;
  } cases[] = {
      // Not JSON: read as the defaults by the counter, so the service comes up, unfiltered.
      {"garbage", "{not json", "", false, false},
      // A profile that is not an object is the default profile, one line each time it is read:
      // the service starts, filters and enforces.
      {"profile not an object", R"({"weekday": 5, "DNS_BLOCKLIST": ["blocked.example"]})", "", false, true},
      // A read that fails outright fails the early read and, again, the counter: start-up ends.
      {"read fails", R"({"DNS_BLOCKLIST": ["blocked.example"]})", "disk gone", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    log_.reset();
    log_ = std::make_unique<test::LogCapture>();
    write_text(dir() / "config.json", c.file);
    state.read_error = c.read_error;
    Service& s = make();
    if (c.start_fails) {
      EXPECT_THROW(s.start(), std::runtime_error);
      EXPECT_EQ(log_->count("Early config read failed (proxy starts with empty blocklist): " + c.read_error), 1)
          << log_->text();
      // The port stays the service's, answering as starting, for as long as the process lives.
      ASSERT_NE(s.control(), nullptr);
      EXPECT_TRUE(s.control()->starting());
      // The hooks were in place before the failure, so the exit still restores the resolver.
      EXPECT_THAT(steps, ::testing::Contains("install_shutdown_hooks"));
    } else {
      s.start();
      EXPECT_TRUE(s.control()->running());
    }
    if (c.name == "profile not an object") {
      EXPECT_EQ(log_->count("config weekday is not an object: 5; using the default profile."), 2) << log_->text();
      EXPECT_EQ(s.usage()->_daily_limit_sec(), 9 * 3600);
    }
    EXPECT_EQ(s.dns()->armed(), c.armed);
    EXPECT_THAT(machine.link_dns("enp6s0"), ElementsAre(c.armed ? "127.0.0.1" : "192.168.1.1"));
    service.reset();
    state.read_error.clear();
  }
}

TEST_F(ServiceTest, ARedirectLeftByAKilledRunIsUndoneBeforeTheBlocklistIsAppliedAgain) {
  const auto before = machine.snapshot();
  {
    // An earlier run armed and died without its teardown: the record and the redirect stay.
    dns::EnforcementOptions o;
    o.redirect = machine.ctx();
    dns::ProxyOptions po = dns::default_proxy_options();
    po.host = "127.0.0.1";
    po.port = 0;
    o.proxy = po;
    o.upstreams = std::vector<std::string>{"127.0.0.1:9"};
    dns::DnsEnforcement killed(o);
    killed.apply({"old.example"});
    ASSERT_TRUE(machine.has_record());
  }
  for (bool with_blocklist : {false, true}) {
    SCOPED_TRACE(with_blocklist ? "blocklist" : "empty");
    machine.clear_calls();
    Json cfg{{"weekday", profile(3)}, {"weekend", profile(4)}};
    if (with_blocklist) cfg["DNS_BLOCKLIST"] = {"blocked.example"};
    write_config(cfg);
    Service& s = make();
    s.start();
    if (!with_blocklist) {
      EXPECT_EQ(machine.snapshot(), before);
      EXPECT_FALSE(machine.has_record());
    } else {
      EXPECT_TRUE(s.dns()->armed());
      EXPECT_THAT(machine.link_dns("enp6s0"), ElementsAre("127.0.0.1"));
      // The record holds the machine's own resolver, not the proxy of the killed run.
      s.dns()->_teardown();
      EXPECT_EQ(machine.snapshot(), before);
    }
    service.reset();
  }
}

TEST_F(ServiceTest, SavingThroughTheControlChannelReloadsTheCounterAndTheFilter) {
  write_config(Json{{"weekday", profile(3)}, {"weekend", profile(4)}});
  const auto before = machine.snapshot();
  Service& s = make();
  s.start();
  ASSERT_EQ(ask(Json{{"action", "set_password"}, {"payload", {{"new_password", "pw"}}}})["ok"], true);

  auto save = [&](int hours, const Json& blocklist) {
    steps.clear();
    log_->clear();
    Json cfg{{"weekday", profile(hours)}, {"weekend", profile(4)}, {"DNS_BLOCKLIST", blocklist}};
    return ask(Json{{"action", "save_config"}, {"password", "pw"}, {"payload", {{"config", cfg}}}});
  };

  ASSERT_EQ(save(2, Json::array({"Blocked.Example"}))["ok"], true);
  EXPECT_EQ(s.usage()->_daily_limit_sec(), 2 * 3600);
  EXPECT_EQ(s.usage()->profile()->rules, s.usage()->config()->weekday.rules);
  EXPECT_TRUE(s.dns()->armed());
  EXPECT_THAT(machine.link_dns("enp6s0"), ElementsAre("127.0.0.1"));
  EXPECT_THAT(steps, ElementsAre("flush_dns_cache"));
  EXPECT_EQ(log_->count("Config reloaded via control server"), 1);
  EXPECT_EQ(log_->count_prefix("Config file is read from "), 1);

  // An empty list gives the machine its resolvers back, and the cache is flushed again.
  ASSERT_EQ(save(5, Json::array())["ok"], true);
  EXPECT_FALSE(s.dns()->armed());
  EXPECT_EQ(machine.snapshot(), before);
  EXPECT_THAT(steps, ElementsAre("flush_dns_cache"));
  EXPECT_EQ(s.usage()->_daily_limit_sec(), 5 * 3600);

  // Starting enforcement reloads too.
  steps.clear();
  ASSERT_EQ(ask(Json{{"action", "start_enforcement"}, {"password", "pw"}})["ok"], true);
  EXPECT_THAT(steps, ElementsAre("flush_dns_cache"));
}

TEST_F(ServiceTest, AFailedReloadIsLoggedKeepsWhatWasLoadedAndDoesNotFlush) {
  write_config(Json{{"weekday", profile(3)}, {"weekend", profile(4)}, {"DNS_BLOCKLIST", {"blocked.example"}}});
  Service& s = make();
  s.start();
  steps.clear();
  log_->clear();
  write_text(dir() / "config.json", R"({"weekday": {}, "weekend": {}, "DNS_BLOCKLIST": []})");
  state.read_error = "disk gone";
  s._reload_config();  // returns normally
  state.read_error.clear();
  EXPECT_EQ(log_->count("Config reload failed: disk gone"), 1) << log_->text();
  EXPECT_EQ(log_->count("Config reloaded via control server"), 0);
  EXPECT_EQ(s.usage()->_daily_limit_sec(), 3 * 3600);
  EXPECT_TRUE(s.dns()->armed());
  EXPECT_TRUE(steps.empty());
}

TEST_F(ServiceTest, ConcurrentReloadsLeaveTheFilterMatchingTheLastConfiguration) {
  write_config(Json{{"weekday", profile(3)}, {"weekend", profile(4)}});
  Service& s = make();
  s.start();
  std::atomic<bool> stop{false};
  // The loop's side: reads the counter's rules the whole time.
  std::thread reader([&] {
    while (!stop) {
      auto snap = s.usage()->snapshot();
      EXPECT_EQ(snap->profile->rules, snap->config->weekday.rules);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        {
          config::ConfigWriteGuard guard;
          Json cfg{{"weekday", profile(1 + (t + i) % 5)}, {"weekend", profile(4)}};
          if ((t + i) % 2) cfg["DNS_BLOCKLIST"] = {"b" + std::to_string(t) + ".example"};
          write_config(cfg);
        }
        s._reload_config();
      }
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  // Whatever the interleaving, the filter follows the file as it ends up.
  s._reload_config();
  const Json last = config::read_raw();
  EXPECT_EQ(s.dns()->armed(), last.contains("DNS_BLOCKLIST"));
  EXPECT_EQ(s.usage()->config()->weekday.rules, s.usage()->profile()->rules);
  if (s.dns()->armed()) s.dns()->_teardown();
}

TEST_F(ServiceTest, TheStatusReportsThePolicyExactlyAsWritten) {
  struct Case {
    std::string name;
    std::string file;
    std::string policy;
  } cases[] = {
      {"hand-edited, one profile, no mode",
       R"({"weekday": {"BLOCK_START": "21:30", "DAILY_LIMIT_HOURS": 2.5, "extra": [1]}, "DNS_BLOCKLIST": ["  Ads.Example  ", "x.org"]})",
       R"({"weekday": {"BLOCK_START": "21:30", "DAILY_LIMIT_HOURS": 2.5, "extra": [1]}, "mode": "normal", "DNS_BLOCKLIST": ["ads.example", "x.org"]})"},
      {"both profiles in file order, mode as text, blocklist not a list",
       R"({"mode": "fullscreen", "weekend": {"BLOCK_END": "07:00"}, "weekday": {}, "DNS_BLOCKLIST": "a.com"})",
       R"({"weekday": {}, "weekend": {"BLOCK_END": "07:00"}, "mode": "fullscreen", "DNS_BLOCKLIST": []})"},
      {"no file", "", R"({"mode": "normal", "DNS_BLOCKLIST": []})"},
  };
  Service& s = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir() / "config.json");
    if (!c.file.empty()) write_text(dir() / "config.json", c.file);
    EXPECT_EQ(json::dump(s._raw_policy()), c.policy);
  }
}

TEST_F(ServiceTest, TheStatusTakesTheClockFromTheCounterOnceVerified) {
  write_config(Json{{"weekday", profile(3)}, {"weekend", profile(4)}, {"paused", true}, {"mode", "fullscreen"}});
  Service& s = make();
  // Before the counter exists the clock is asked afresh.
  ntp_answer = "unknown";
  Json before = s._status();
  EXPECT_EQ(json::dump(before), std::string(R"({"paused": true, "ntp_state": "unknown", "agent_version": ")") +
                                    APP_VERSION + R"(", "policy": )" + json::dump(s._raw_policy()) + "}");
  s.start();
  EXPECT_EQ(s._status()["ntp_state"], "synced");
  ASSERT_EQ(ask(Json{{"action", "set_password"}, {"payload", {{"new_password", "pw"}}}})["ok"], true);
  ASSERT_EQ(ask(Json{{"action", "resume"}, {"password", "pw"}})["ok"], true);
  EXPECT_EQ(s._status()["paused"], false);
}

TEST_F(ServiceTest, AccountCommandsQueueTheirEventsWithTheCloudLink) {
  write_config(Json{{"weekday", profile(3)}, {"weekend", profile(4)}});
  Service& s = make();
  s.start();
  ASSERT_EQ(ask(Json{{"action", "set_password"}, {"payload", {{"new_password", "pw"}}}})["ok"], true);
  Json link = ask(Json{{"action", "link_account"},
                       {"password", "pw"},
                       {"payload", {{"token", "t0k"}, {"device_id", 7}, {"base_url", "http://127.0.0.1:9"}}}});
  ASSERT_EQ(link["ok"], true) << link.dump();
  ASSERT_EQ(ask(Json{{"action", "unlink_account"}, {"password", "pw"}})["ok"], true);
  EXPECT_THAT(cloud->events, ElementsAre("agent_linked", "agent_unlinked"));
}

}  // namespace
}  // namespace hw::service
