#include "enforcement/loop.h"

#include <fmt/format.h>

#include "foundation/config.h"
#include "foundation/counting.h"
#include "foundation/log.h"

namespace hw::enforcement {

namespace {

constexpr const char* kMsgDayChanged = "Day changed {} -> {}: resetting usage";
constexpr const char* kMsgPaused = "Enforcement paused: skipping limits/usage accumulation";
constexpr const char* kMsgWaitingSetup =
    "Waiting for initial setup: nothing is enforced until Hourwarden is opened or 'hourwarden config' is run";
constexpr const char* kMsgSetupFinished = "Initial setup finished: enforcement starts";
constexpr const char* kMsgShutdown = "shutdown time";
constexpr const char* kMsgSuspend = "suspend time";
constexpr const char* kMsgError = "Error happens: {}";
constexpr const char* kModeFullscreen = "fullscreen";

void log_error(const char* what) { notify(fmt::format(kMsgError, what)); }

// Runs one collaborator call so that its failure is logged and the tick goes on: a broken
// outbox, store or power action must never cost the enforcement or the counting that follows it.
template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log_error(e.what());
  } catch (...) {
    log_error("unknown error");
  }
}

using counting::profile_name_for;

}  // namespace

EnforcementLoop::EnforcementLoop(LoopDeps deps)
    : d_(deps),
      state_(deps.state ? *deps.state : deps.usage.state()),
      clock_(deps.clock ? *deps.clock : deps.usage.clock()),
      last_date_(local_date(deps.usage._get_now())) {}

void EnforcementLoop::run() {
  for (;;) tick();
}

void EnforcementLoop::tick() {
  try {
    _tick();
  } catch (const std::exception& e) {
    log_error(e.what());
    guarded([&] { clock_.sleep(std::chrono::seconds(TICK_SECONDS)); });
  } catch (...) {
    log_error("unknown error");
    guarded([&] { clock_.sleep(std::chrono::seconds(TICK_SECONDS)); });
  }
}

void EnforcementLoop::_next_tick() { clock_.sleep(std::chrono::seconds(TICK_SECONDS)); }

void EnforcementLoop::_queue(const char* kind) {
  guarded([&] { d_.events.enqueue(kind); });
}

void EnforcementLoop::_tick() {
  UsageManager& usage = d_.usage;

  // A warning that has ended is collected whatever state this tick is in.
  guarded([&] { d_.warning._reap_finished_warning(); });

  // 1-2. Mode and date. The mode (with the pause and the setup state below) comes from config.json
  // as it is now: a changed mode applies on this tick without a reload.
  const FileKeys& keys = _file_keys();
  const std::string mode = keys.mode;
  const std::string today = local_date(usage._get_now());

  // 3. The day changes before anything else, so midnight resets the count even while paused.
  if (today != last_date_) {
    notify(fmt::format(kMsgDayChanged, last_date_, today));
    last_date_ = today;
    usage.refresh_profile();
    state_.update_usage_file({today, 0});
    state_.protect_usage_file(today);
  }

  // 4-5. Pause: nothing enforced, nothing counted; reported once on entry and once on exit.
  if (keys.paused) {
    if (!paused_logged_) {
      notify(kMsgPaused);
      _queue(EVENT_PAUSED);
      paused_logged_ = true;
    }
    return _next_tick();
  }
  if (paused_logged_) {
    _queue(EVENT_RESUMED);
    paused_logged_ = false;
  }

  // 6-7. Waiting for the first setup.
  if (!keys.started) {
    if (!setup_logged_) {
      notify(kMsgWaitingSetup);
      setup_logged_ = true;
    }
    return _next_tick();
  }
  if (setup_logged_) {
    notify(kMsgSetupFinished);
    setup_logged_ = false;
  }

  // 8. Block window, or the limit when the window is closed: enforce, count nothing.
  const bool night = usage.is_night_block_time();
  const bool limit = !night && usage.is_limit_exceeded();
  if (night || limit) {
    _queue(night ? EVENT_NIGHT_BLOCK : EVENT_LIMIT_REACHED);
    if (mode == kModeFullscreen) {
      guarded([&] { d_.warning._ensure_warning_shown(machine::REASON_LIMIT); });
    } else {
      notify(kMsgShutdown);
      guarded([&] { d_.power.shutdown_all(); });
    }
    return _next_tick();
  }

  // 9. Hourly break: enforce, and go on counting on this same tick.
  if (usage.is_pomodoro_block_time()) {
    _queue(EVENT_POMODORO_SUSPEND);
    if (mode == kModeFullscreen) {
      guarded([&] { d_.warning._ensure_warning_shown(machine::REASON_BREAK); });
    } else {
      int hour = local_tm(usage._get_now()).tm_hour;
      if (pomodoro_logged_hour_ != hour) {
        notify(kMsgSuspend);
        pomodoro_logged_hour_ = hour;
      }
      guarded([&] { d_.power.suspend_all(); });
    }
  }

  // 10. The remaining time, once in each tenth minute.
  if (usage.is_notified()) {
    if (!usage.is_notify_remaining_time_cache) {
      usage.notify_remaining_time();
      usage.is_notify_remaining_time_cache = true;
    }
  } else {
    usage.is_notify_remaining_time_cache = false;
  }

  // 11. Count; this also paces the counting path.
  usage.add_minutes();

  // 12. Once a minute: domain counts and the history row.
  _minute_work(today);
}

const EnforcementLoop::FileKeys& EnforcementLoop::_file_keys() {
  // Reading and parsing config.json three times a tick is most of an idle tick's cost, and the file
  // changes a few times a day: its stamp says when to read it. A change is still seen on the tick
  // that follows it, whoever wrote it (this process included).
  if (state_.config_changed()) {
    keys_.reset();
    if (d_.on_config_changed) guarded([&] { d_.on_config_changed(); });
  }
  if (!keys_) {
    FileKeys k;
    k.mode = state_.get_mode();
    k.paused = state_.get_paused();
    k.started = config::enforcement_started(state_.read_raw());
    keys_ = std::move(k);  // only once all three were read: a failed read is retried next tick
  }
  return *keys_;
}

void EnforcementLoop::_minute_work(const std::string& tick_date) {
  UsageManager& usage = d_.usage;
  const SysTime now = usage._get_now();
  const int minute = local_tm(now).tm_min;
  if (minute == last_recorded_minute_) return;
  last_recorded_minute_ = minute;

  guarded([&] {
    auto cfg = usage.config();
    bool stats_on = cfg && cfg->merged.contains("DNS_STATS") && json::truthy(cfg->merged.at("DNS_STATS"));
    if (!stats_on) return;
    std::optional<history::DomainCounts> batch = d_.stats.drain();
    if (!batch || batch->empty()) return;
    d_.domains.bump(tick_date, *batch);
    d_.domains.prune();
  });

  // The date and the count belong to the same reading: a tick that straddles midnight records
  // the new day (still 0 until the reset) and leaves the old day's last row as it was.
  guarded([&] {
    d_.history.record(local_date(now), usage._load(), usage._daily_limit_sec(), std::string(profile_name_for(now)));
  });
}

}  // namespace hw::enforcement
