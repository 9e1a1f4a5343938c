#pragma once
// Stand-ins for everything the usage counter and the loop touch, so a test drives hours of
// ticks in milliseconds: a clock that only moves when slept on, state files in memory, and
// recording fakes for the loop's collaborators.
#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "enforcement/loop.h"
#include "enforcement/usage.h"
#include "foundation/config.h"
#include "support/fake_clock.h"

namespace hw::test {

using Json = hw::json::Json;

// config.json and usage_file.json in memory, merged the way the real readers merge.
class MemState : public enforcement::StateAccess {
 public:
  Json raw = Json::object();   // config.json as written
  Json usage;                  // null: unreadable
  std::vector<state::UsageData> writes;
  std::vector<std::string> protects;
  bool throw_on_mode = false;

  void set_usage(const std::string& date, long long seconds) { usage = Json{{"date", date}, {"seconds", seconds}}; }
  long long seconds() const { return usage.is_object() ? usage.value("seconds", 0LL) : -1; }
  void profile(const char* name, const Json& members) {
    if (!raw.contains(name)) raw[name] = Json::object();
    for (auto& [k, v] : members.items()) raw[name][k] = v;
  }

  Json read_usage_file() override { return usage; }
  void update_usage_file(const state::UsageData& d) override {
    writes.push_back(d);
    usage = Json{{"date", d.date}, {"seconds", d.seconds}};
  }
  void protect_usage_file(const std::string& today) override {
    protects.push_back(today);
    if (usage.is_null()) usage = Json{{"date", today}, {"seconds", 0}};
  }
  std::string get_mode() override {
    if (throw_on_mode) throw std::runtime_error("mode unreadable");
    return merged().contains("mode") ? json::to_text(merged()["mode"]) : "normal";
  }
  bool get_paused() override { return raw.contains("paused") && json::truthy(raw["paused"]); }
  Json read_raw() override { return raw; }
  Json read_config(const std::filesystem::path&) override { return merged(); }

  Json merged() const {
    Json m = config::defaults();
    for (auto& [k, v] : raw.items()) {
      if ((k == "weekday" || k == "weekend") && v.is_object() && m[k].is_object()) {
        for (auto& [pk, pv] : v.items()) m[k][pk] = pv;
      } else {
        m[k] = v;
      }
    }
    return m;
  }
};

struct FakeSink : enforcement::EventSink {
  std::vector<std::string> events;
  bool fail = false;
  void enqueue(const std::string& kind) override {
    if (fail) throw std::runtime_error("outbox is full");
    events.push_back(kind);
  }
  long count(const std::string& k) const { return std::count(events.begin(), events.end(), k); }
};

struct FakeStats : enforcement::StatsSource {
  std::optional<history::DomainCounts> next;  // none: the resolver is not taken over
  int drains = 0;
  std::optional<history::DomainCounts> drain() override {
    ++drains;
    auto out = next;
    if (next) next = history::DomainCounts{};
    return out;
  }
};

struct FakeHistory : history::UsageRecorder {
  struct Row {
    std::string date;
    long long seconds;
    std::optional<long long> limit;
    std::optional<std::string> profile;
  };
  std::vector<Row> rows;
  bool fail = false;
  void record(const std::string& d, long long s, std::optional<long long> l, std::optional<std::string> p) override {
    if (fail) throw std::runtime_error("history store is locked");
    rows.push_back({d, s, l, p});
  }
};

struct FakeDomains : history::DomainCountStore {
  std::vector<std::pair<std::string, history::DomainCounts>> bumps;
  int prunes = 0;
  bool fail = false;
  void bump(const std::string& d, const history::DomainCounts& c) override {
    if (fail) throw std::runtime_error("dns stats store is locked");
    bumps.emplace_back(d, c);
  }
  void prune(std::optional<int>) override { ++prunes; }
};

struct FakeWarning : machine::WarningShower {
  std::vector<std::string> reasons;
  void _ensure_warning_shown(const std::string& r) override { reasons.push_back(r); }
};

struct FakePower : machine::PowerActions {
  int shutdowns = 0, suspends = 0, cancels = 0;
  bool fail = false;
  void shutdown_all() override {
    ++shutdowns;
    if (fail) throw std::runtime_error("poweroff refused");
  }
  void suspend_all() override {
    ++suspends;
    if (fail) throw std::runtime_error("suspend refused");
  }
  void cancel_shutdown() override { ++cancels; }
};

// A usage counter over the fakes, its clock already verified.
struct CounterRig {
  explicit CounterRig(SysTime start) : clock(start) {}
  FakeClock clock;
  MemState state;
  std::vector<std::string> ntp_answers;  // consumed in order; "synced" once exhausted
  int ntp_calls = 0;

  enforcement::UsageDeps deps() {
    enforcement::UsageDeps d;
    d.clock = &clock;
    d.state = &state;
    d.ntp_state = [this] {
      ++ntp_calls;
      if (ntp_answers.empty()) return std::string("synced");
      std::string a = ntp_answers.front();
      ntp_answers.erase(ntp_answers.begin());
      return a;
    };
    return d;
  }
};

// The loop with every collaborator faked.
struct LoopRig : CounterRig {
  explicit LoopRig(SysTime start) : CounterRig(start) {
    // Rules that stay out of the way unless a test sets them.
    state.profile("weekday", {{"DAILY_LIMIT_HOURS", 9}, {"POMODORO_START", nullptr}, {"BLOCK_START", "23:30"}, {"BLOCK_END", "05:00"}});
    state.profile("weekend", {{"DAILY_LIMIT_HOURS", 4}, {"POMODORO_START", nullptr}, {"BLOCK_START", "23:30"}, {"BLOCK_END", "05:00"}});
  }
  FakeSink sink;
  FakeStats stats;
  FakeHistory hist;
  FakeDomains domains;
  FakeWarning warning;
  FakePower power;
  std::unique_ptr<enforcement::UsageManager> usage;
  std::unique_ptr<enforcement::EnforcementLoop> loop;

  void start() {
    usage = std::make_unique<enforcement::UsageManager>(true, deps());
    loop = std::make_unique<enforcement::EnforcementLoop>(
        enforcement::LoopDeps{*usage, sink, stats, hist, domains, warning, power});
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) loop->tick();
  }
  void run_until(SysTime t) {
    while (clock.now() < t) loop->tick();
  }
};

}  // namespace hw::test
