#pragma once
// The enforcement loop: one tick about every 5 seconds on the service's main thread. The rules
// live in the usage counter; the loop polls them and carries out the consequences (shut down,
// suspend or show the warning), counts usage, keeps the daily history and hands domain counts
// to their store. Every collaborator is an interface, so the cloud outbox and the DNS proxy plug
// in from the start-up without the loop knowing them.
#include <functional>
#include <optional>
#include <string>

#include "enforcement/machine/power.h"
#include "enforcement/machine/warning.h"
#include "enforcement/state_access.h"
#include "enforcement/usage.h"
#include "history/dns_stats_db.h"
#include "history/usage_db.h"

namespace hw::enforcement {

// Where the loop's cloud events go: queued on disk, returning at once, never on the network.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void enqueue(const std::string& kind) = 0;
};

// The DNS proxy's tally as the loop sees it. Takes the current proxy once: none while the
// resolver is not taken over; otherwise hands over the counts since the last drain.
class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual std::optional<history::DomainCounts> drain() = 0;
};

// Event kinds the loop queues.
inline constexpr const char* EVENT_PAUSED = "paused";
inline constexpr const char* EVENT_RESUMED = "resumed";
inline constexpr const char* EVENT_NIGHT_BLOCK = "night_block";
inline constexpr const char* EVENT_LIMIT_REACHED = "limit_reached";
inline constexpr const char* EVENT_POMODORO_SUSPEND = "pomodoro_suspend";

struct LoopDeps {
  UsageManager& usage;
  EventSink& events;
  StatsSource& stats;
  history::UsageRecorder& history;
  history::DomainCountStore& domains;
  machine::WarningShower& warning;
  machine::PowerActions& power;
  StateAccess* state = nullptr;  // null: the counter's
  Clock* clock = nullptr;        // null: the counter's
  // Called on the loop's thread when config.json may have changed (and once on the first tick),
  // before the tick uses its keys: the service reloads the rules there when they differ.
  std::function<void()> on_config_changed;
};

class EnforcementLoop {
 public:
  // `last_date` starts at the counter's (verified) local date.
  explicit EnforcementLoop(LoopDeps deps);

  // Ticks for as long as the process lives.
  [[noreturn]] void run();
  // One tick; never throws (a failure is logged and followed by the 5-second sleep).
  void tick();

 private:
  void _tick();
  void _next_tick();
  void _queue(const char* kind);
  void _minute_work(const std::string& tick_date);
  // The keys of config.json the loop follows itself, read again only when the file changed.
  struct FileKeys {
    std::string mode;
    bool paused = false;
    bool started = false;
  };
  const FileKeys& _file_keys();

  LoopDeps d_;
  StateAccess& state_;
  Clock& clock_;
  std::string last_date_;
  int last_recorded_minute_ = -1;
  bool paused_logged_ = false;
  bool setup_logged_ = false;
  std::optional<int> pomodoro_logged_hour_;
  std::optional<FileKeys> keys_;
};

}  // namespace hw::enforcement
