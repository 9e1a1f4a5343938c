#pragma once
// The usage counter: today's count from the usage file and the three rule predicates the
// enforcement loop acts on (limit reached, block window open, hourly break). It does not trust
// the system clock until the clock check has confirmed it, since a clock set back by hand would
// otherwise hand out a fresh day's budget.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "enforcement/state_access.h"
#include "foundation/clock.h"
#include "foundation/json_text.h"
#include "foundation/time_of_day.h"

namespace hw::enforcement {

namespace fs = std::filesystem;

// Seconds per minute and minutes per hour.
inline constexpr int UNIT = 60;
// What one counting tick adds, and how long it sleeps.
inline constexpr int TICK_SECONDS = 5;

// One day-type profile of config.json, with its block times converted to times of day.
struct Profile {
  std::string name;  // "weekday" or "weekend"
  Json rules;        // the merged profile object, block times as written
  TimeOfDay block_start;
  TimeOfDay block_end;
};

// The merged configuration as the service uses it.
struct UsageConfig {
  Json merged;
  Profile weekday;
  Profile weekend;
};

// The configuration and today's profile chosen from it, published as one immutable value. A
// reload swaps both at once, so a reader never pairs a new configuration with the profile of an
// old one (a lowered limit read against yesterday's rules, say).
struct UsageSnapshot {
  std::shared_ptr<const UsageConfig> config;
  std::shared_ptr<const Profile> profile;  // null when no profile could be chosen (logged)
};

// Converts the block times of both profiles (falling back, with a log line, to the defaults).
// Throws std::runtime_error when a profile is not an object.
UsageConfig _convert_config(Json merged);

// Logs "Config file is read from {path}" and reads the merged view. `path` defaults to
// "config.json" and a relative one is taken inside the install directory. Throws like
// _convert_config.
std::shared_ptr<const UsageConfig> load_config(StateAccess& state, const fs::path& path = {});
std::shared_ptr<const UsageConfig> load_config(const fs::path& path = {});

// What the counter needs from the machine; null members mean the real thing.
struct UsageDeps {
  Clock* clock = nullptr;
  std::function<std::string()> ntp_state;  // default: machine::ntp_state
  StateAccess* state = nullptr;            // default: system_state()
  fs::path config_path;                    // default: config.json of the install directory
};

class UsageManager {
 public:
  // Sets the fields, loads the configuration and today's profile, then protects the usage file
  // under today's date. With wait_for_ntp this does not return before the clock is verified.
  explicit UsageManager(bool wait_for_ntp = true, UsageDeps deps = {});
  virtual ~UsageManager() = default;
  UsageManager(const UsageManager&) = delete;
  UsageManager& operator=(const UsageManager&) = delete;

  const bool wait_for_ntp;
  // Read by the sync thread's status callback while the loop runs.
  std::atomic<bool> is_ntp_synced_cache{false};
  std::atomic<bool> ntp_bypassed{false};
  std::atomic<bool> usage_readable{true};
  // Owned by the loop thread: the remaining time was logged in the current tenth minute.
  bool is_notify_remaining_time_cache = false;

  // The configuration and the current profile, as one snapshot. The reload callback replaces it
  // from another thread; every use takes the snapshot once and reads both from it.
  std::shared_ptr<const UsageSnapshot> snapshot() const;
  std::shared_ptr<const UsageConfig> config() const { return snapshot()->config; }
  std::shared_ptr<const Profile> profile() const { return snapshot()->profile; }
  // Publishes `c` together with today's profile chosen from it.
  void set_config(std::shared_ptr<const UsageConfig> c);
  // Re-chooses today's profile from the current configuration (the loop, when the day changes).
  void refresh_profile();
  // The reload's first two steps: a fresh load_config, then the profile for today, published
  // together.
  void reload_config();

  // The local time, gated by the clock check.
  SysTime _get_now();
  // Today's counted seconds from the usage file: 0 when it is from another day; when it cannot
  // be read (or holds no usable count), the last count this counter read or wrote today, and 0
  // only when it has seen none today.
  long long _load();
  // The weekday or weekend profile by today's local date; null (logged) on failure.
  std::shared_ptr<const Profile> _load_profile();
  std::shared_ptr<const Profile> _profile_for(const std::shared_ptr<const UsageConfig>& cfg);
  long long _daily_limit_sec();
  std::optional<int> _pomodoro_start();
  std::pair<TimeOfDay, TimeOfDay> _night_block_time();

  bool is_limit_exceeded();
  bool is_pomodoro_block_time();
  bool is_night_block_time();
  bool is_notified();
  void notify_remaining_time();
  // Counts one tick: 5 seconds more for today, then sleeps 5 seconds.
  void add_minutes();

  Clock& clock() { return *clock_; }
  StateAccess& state() { return *state_; }

 protected:
  // Limit minus today's count, in whole minutes, never below 0.
  long long _remaining_minutes();

 private:
  Clock* clock_;
  StateAccess* state_;
  std::function<std::string()> ntp_state_;
  fs::path config_path_;
  // Writers (reloads, the midnight re-choice) run one at a time, so that a slow one never
  // publishes a profile chosen from a configuration that another has already replaced. Readers
  // never take it.
  std::mutex publish_;
  // Guards the snapshot pointer and the remembered count only: held for a copy, never for work.
  mutable std::mutex fields_;
  std::shared_ptr<const UsageSnapshot> snapshot_;
  // Chooses today's profile from `cfg` and publishes both; the caller holds publish_.
  void _publish(std::shared_ptr<const UsageConfig> cfg);
  // The last good count seen today (read from the file or written to it). A file that turns
  // unreadable mid-day is repaired from it, so a damaged file never hands out a fresh budget.
  std::optional<state::UsageData> last_count_;
  void _remember(const std::string& date, long long seconds);
  long long _remembered(const std::string& today) const;
};

// What `hourwarden status` reports.
struct UsageStatus {
  long long limit_hours = 0;
  std::optional<long long> used_seconds;
  std::optional<long long> remaining_minutes;
  bool usage_readable = false;
  bool ntp_verified = false;
};

// The record as one JSON object, members in record order.
Json to_json(const UsageStatus& s);

// The command line's view of the counter: two read-only properties and nothing else.
class UsageManagerExtended : public UsageManager {
 public:
  using UsageManager::UsageManager;
  long long remaining_minutes() { return _remaining_minutes(); }
  UsageStatus current_usage_status();
};

// Python-style floor division, for counts that may have run past the limit.
long long _floordiv(long long a, long long b);

}  // namespace hw::enforcement
