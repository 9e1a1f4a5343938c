#pragma once
// The figures the status screens show, computed from config.json, the daily history and the usage
// file, and the prediction of what starting enforcement would do at a given moment. Display values
// only: nothing here writes, and nothing waits for the clock check.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/json_text.h"
#include "foundation/time_of_day.h"
#include "history/usage_db.h"

namespace hw::history {

using Json = hw::json::Json;

// The merged view of config.json (defaults applied despite the name; logs a missing file).
Json load_config_raw();

struct Status {
  std::string profile_name;  // "weekday" Monday to Friday, else "weekend"
  long long limit_h = 0;
  long long used_min = 0;
  long long used_s = 0;  // the same count to the second, for the limit test
  long long remaining_min = 0;
  Json pomodoro;     // POMODORO_START as stored (null: no break)
  Json block_start;  // as stored, or null
  Json block_end;
  std::string mode;
  bool paused = false;
};

// Today's history row, or nothing. Failures are the store's own business (it logs them).
using DayFetcher = std::function<std::optional<UsageRow>(const std::string& date_iso)>;

// The status record from its inputs: the merged configuration, the history row's seconds (nothing
// when there is no row), the usage file's parsed content (null when unreadable), mode and paused.
Status _status_from(const Json& cfg, SysTime now, std::optional<long long> history_seconds,
                    const Json& usage_file, std::string mode, bool paused);

// The status record of this machine at `now`, today's history row coming from `fetch_day`.
Status compute_status(SysTime now, const DayFetcher& fetch_day);
// The same with the daily history store.
Status compute_status(const UsageDB& db, SysTime now);
// The same with the local clock and the default daily history store (opened once per process).
Status compute_status();

// "weekday" or "weekend" for the local date of `t`.
std::string profile_name_for(SysTime t);
// The profile of cfg that applies at `t` (the default profile when cfg lacks it).
Json profile_for(const Json& cfg, SysTime t);

// "block", "limit", "pomodoro" or "" for what starting enforcement at `now` would do at once,
// "limit" being a daily limit of 0 hours (or, with `used_seconds`, one already used up).
std::string what_starting_does_now(const Json& cfg, SysTime now);
std::string what_starting_does_now(const Json& cfg);
std::string what_starting_does_now(const Json& cfg, SysTime now, long long used_seconds);

struct NextInterruptions {
  std::string sleep;     // "HH:MM" of the next hourly break, "" without a break
  std::string shutdown;  // BLOCK_START as text, "" when absent
};
NextInterruptions next_interruptions(const Json& cfg, SysTime now);
NextInterruptions next_interruptions(const Json& cfg);

// The interruptions the service applies, by the counter's own rules: the block window shuts the
// computer down, a reached limit too, and the hourly break suspends it until the hour ends (in
// fullscreen mode a warning covers the screen instead).
inline constexpr const char* INTERRUPT_BLOCK = "block";
inline constexpr const char* INTERRUPT_LIMIT = "limit";
inline constexpr const char* INTERRUPT_POMODORO = "pomodoro";

struct Interruption {
  std::string kind;              // one of the three above; "" for none
  bool active = false;           // in force at the moment asked about
  long long seconds_until = 0;   // until it starts; 0 when active
  SysTime at{};                  // when it starts (the moment asked about when active)
  TimeOfDay starts;              // local time of its start: BLOCK_START, or the break's minute
  TimeOfDay ends;                // block: BLOCK_END; break: the full hour that ends it
  int length_min = 0;            // break: how long it suspends, to the end of the hour
  bool operator==(const Interruption&) const = default;
};

// What is in force at `now` with `used_seconds` counted today, in the order the service's loop
// tests it: the block window, then the limit, then the hourly break. Empty kind: nothing.
Interruption active_interruption(const Json& cfg, SysTime now, long long used_seconds);

// The next start of the block window and of the hourly break after `now`, soonest first; each
// only when it is not already in force, and a break that falls inside the block window is left
// out (the window wins there). The limit has no start time and is never listed.
std::vector<Interruption> upcoming_interruptions(const Json& cfg, SysTime now);

// A comparable form of a version text: "v1.4.10" -> {1, 4, 10}; "2rc1" counts as 21.
std::vector<unsigned long long> _version_tuple(std::string_view version);

}  // namespace hw::history
