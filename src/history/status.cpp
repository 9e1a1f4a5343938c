#include "history/status.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "foundation/config.h"
#include "foundation/counting.h"
#include "foundation/state.h"
#include "foundation/text.h"
#include "foundation/time_of_day.h"

namespace hw::history {

namespace {

using counting::floor_div;
using counting::seconds_of_day;
using json::member;

// A block time as the service reads it; nothing when it is absent or not a time.
std::optional<TimeOfDay> block_time(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return parse_block_time(v.get<std::string>());
}

}  // namespace

Json load_config_raw() { return config::read_config(config::config_path(), false); }

std::string profile_name_for(SysTime t) { return counting::profile_name_for(t); }

Json profile_for(const Json& cfg, SysTime t) {
  // A profile that is not an object is its own default, as the counter reads it.
  const char* name = counting::profile_name_for(t);
  const Json p = member(cfg, name);
  return p.is_object() ? p : config::defaults().at(name);
}

Status _status_from(const Json& cfg, SysTime now, std::optional<long long> history_seconds,
                    const Json& usage_file, std::string mode, bool paused) {
  Status s;
  s.profile_name = profile_name_for(now);
  const Json profile = profile_for(cfg, now);
  // The counter's own rules: a fractional limit counts to the second, a fractional count is
  // rounded down, and the remaining time never goes below 0. Only the shown hours are cut.
  const long long limit_s = counting::daily_limit_seconds(member(profile, "DAILY_LIMIT_HOURS")).value_or(0);
  s.limit_h = limit_s / 3600;

  // The history row is refreshed once a minute by the service; the usage file fills in when the
  // history has nothing for today yet.
  long long used = history_seconds.value_or(0);
  if (used == 0 && usage_file.is_object()) {
    const Json date = member(usage_file, "date");
    if (date.is_string() && date.get<std::string>() == local_date(now))
      used = counting::whole_seconds(member(usage_file, "seconds")).value_or(0);
  }
  s.used_s = used;
  s.used_min = floor_div(used, 60);
  s.remaining_min = counting::remaining_minutes(limit_s, used);
  s.pomodoro = member(profile, "POMODORO_START");
  s.block_start = member(profile, "BLOCK_START");
  s.block_end = member(profile, "BLOCK_END");
  s.mode = std::move(mode);
  s.paused = paused;
  return s;
}

Status compute_status(SysTime now, const DayFetcher& fetch_day) {
  const Json cfg = load_config_raw();
  std::optional<long long> history_seconds;
  try {
    if (fetch_day) {
      if (auto row = fetch_day(local_date(now))) history_seconds = row->seconds;
    }
  } catch (...) {
    // The store logs its own failures; the usage file answers instead.
  }
  return _status_from(cfg, now, history_seconds, state::read_usage_file(), state::get_mode(), state::get_paused());
}

Status compute_status(const UsageDB& db, SysTime now) {
  return compute_status(now, [&db](const std::string& date) { return db.fetch_day(date); });
}

Status compute_status() {
  // One store for the process: the tray asks every few seconds, and making the store tries to
  // create its table each time.
  static const UsageDB db;
  return compute_status(db, system_clock().now());
}

std::string what_starting_does_now(const Json& cfg, SysTime now) { return what_starting_does_now(cfg, now, 0); }

std::string what_starting_does_now(const Json& cfg, SysTime now, long long used_seconds) {
  return active_interruption(cfg, now, used_seconds).kind;
}

Interruption active_interruption(const Json& cfg, SysTime now, long long used_seconds) {
  const Json profile = profile_for(cfg, now);
  Interruption i;
  i.at = now;
  const auto start = block_time(member(profile, "BLOCK_START"));
  const auto end = block_time(member(profile, "BLOCK_END"));
  // The same window test as the usage counter's; an unreadable end means "not blocked" here.
  if (start && end && in_block_window(seconds_of_day(now), *start, *end)) {
    i.kind = INTERRUPT_BLOCK;
    i.active = true;
    i.starts = *start;
    i.ends = *end;
    return i;
  }
  // The counter's test: the limit is reached once nothing is left, so 0 hours bite at once.
  if (auto limit = counting::daily_limit_seconds(member(profile, "DAILY_LIMIT_HOURS")); limit && *limit - used_seconds <= 0) {
    i.kind = INTERRUPT_LIMIT;
    i.active = true;
    return i;
  }
  if (auto p = counting::break_minute(member(profile, "POMODORO_START")); p && local_tm(now).tm_min >= *p) {
    const std::tm tm = local_tm(now);
    i.kind = INTERRUPT_POMODORO;
    i.active = true;
    i.starts = {tm.tm_hour, *p};
    i.ends = {(tm.tm_hour + 1) % 24, 0};
    i.length_min = 60 - *p;
    return i;
  }
  return {};
}

std::vector<Interruption> upcoming_interruptions(const Json& cfg, SysTime now) {
  std::vector<Interruption> out;
  const double sod = seconds_of_day(now);
  const auto whole = [](double s) { return static_cast<long long>(std::ceil(s)); };
  const auto window_of = [](const Json& profile) -> std::optional<std::pair<TimeOfDay, TimeOfDay>> {
    const auto s = block_time(member(profile, "BLOCK_START"));
    const auto e = block_time(member(profile, "BLOCK_END"));
    if (!s || !e) return std::nullopt;
    return std::make_pair(*s, *e);
  };

  const Json today = profile_for(cfg, now);
  const auto window_today = window_of(today);
  const bool blocked_now = window_today && in_block_window(sod, window_today->first, window_today->second);

  // The block window: today's start when it is still ahead, else tomorrow's profile's start.
  if (!blocked_now) {
    std::optional<Interruption> next;
    if (window_today && window_today->first.minutes() * 60 > sod) {
      Interruption i;
      i.seconds_until = whole(window_today->first.minutes() * 60 - sod);
      i.starts = window_today->first;
      i.ends = window_today->second;
      next = i;
    } else {
      const double to_midnight = 86400 - sod;
      const SysTime tomorrow = now + std::chrono::seconds(whole(to_midnight) + 1);
      if (const auto w = window_of(profile_for(cfg, tomorrow))) {
        Interruption i;
        i.seconds_until = whole(to_midnight + w->first.minutes() * 60);
        i.starts = w->first;
        i.ends = w->second;
        next = i;
      }
    }
    if (next) {
      next->kind = INTERRUPT_BLOCK;
      next->at = now + std::chrono::seconds(next->seconds_until);
      out.push_back(*next);
    }
  }

  // The hourly break: the first start after `now` that does not fall inside the block window
  // (there the machine is already off, and the window's own notice covers it), each hour's minute
  // read from the profile that applies then.
  {
    const std::tm tm = local_tm(now);
    const double into_hour = tm.tm_min * 60 + (sod - std::floor(sod / 60) * 60);
    for (int h = 0; h <= 24; ++h) {
      const double to_hour_start = h * 3600.0 - into_hour;  // negative for this hour
      const SysTime hour_start = now + std::chrono::seconds(static_cast<long long>(std::floor(to_hour_start)));
      const auto minute = counting::break_minute(member(profile_for(cfg, h == 0 ? now : hour_start + std::chrono::seconds(1)), "POMODORO_START"));
      if (!minute || to_hour_start + *minute * 60 <= 0) continue;
      Interruption i;
      i.kind = INTERRUPT_POMODORO;
      i.seconds_until = whole(to_hour_start + *minute * 60);
      i.at = now + std::chrono::seconds(i.seconds_until);
      const int hour = (tm.tm_hour + h) % 24;
      i.starts = {hour, *minute};
      i.ends = {(hour + 1) % 24, 0};
      i.length_min = 60 - *minute;
      const auto w = window_of(profile_for(cfg, i.at));
      if (w && in_block_window(seconds_of_day(i.at), w->first, w->second)) continue;
      out.push_back(i);
      break;
    }
  }
  std::sort(out.begin(), out.end(), [](const Interruption& a, const Interruption& b) { return a.seconds_until < b.seconds_until; });
  return out;
}

std::string what_starting_does_now(const Json& cfg) { return what_starting_does_now(cfg, system_clock().now()); }

NextInterruptions next_interruptions(const Json& cfg, SysTime now) {
  const Json profile = profile_for(cfg, now);
  NextInterruptions n;
  if (auto p = counting::break_minute(member(profile, "POMODORO_START"))) {
    const std::tm tm = local_tm(now);
    const int hour = tm.tm_min < *p ? tm.tm_hour : (tm.tm_hour + 1) % 24;
    n.sleep = fmt::format("{:02d}:{:02d}", hour, *p);
  }
  const Json start = member(profile, "BLOCK_START");
  if (!start.is_null()) n.shutdown = hw::json::to_text(start);
  return n;
}

NextInterruptions next_interruptions(const Json& cfg) { return next_interruptions(cfg, system_clock().now()); }

std::vector<unsigned long long> _version_tuple(std::string_view version) {
  const std::string trimmed = text::trim(version);
  version = trimmed;
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  std::vector<unsigned long long> parts;
  constexpr auto kMax = std::numeric_limits<unsigned long long>::max();
  size_t pos = 0;
  while (true) {
    const size_t dot = version.find('.', pos);
    const std::string_view piece = version.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    unsigned long long n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') continue;
      const unsigned d = static_cast<unsigned>(c - '0');
      n = (n > (kMax - d) / 10) ? kMax : n * 10 + d;
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts;
}

}  // namespace hw::history
