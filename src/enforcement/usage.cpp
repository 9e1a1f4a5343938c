#include "enforcement/usage.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "enforcement/machine/ntp.h"
#include "foundation/config.h"
#include "foundation/counting.h"
#include "foundation/limits.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/tuning.h"

namespace hw::enforcement {

namespace {

// The counter's own log lines.
constexpr const char* kMsgConfigRead = "Config file is read from {}";
constexpr const char* kMsgBadBlockTime = "config {}.{}={} is not HH:MM; using {}.";
constexpr const char* kMsgProfileNotObject = "config {} is not an object: {}; using the default profile.";
constexpr const char* kMsgNotANumber = "config {}.{}={} is not a number; using {}.";
constexpr const char* kMsgNeverReached = "config {}.{}={} is beyond any day; the limit is never reached.";
constexpr const char* kMsgWaitingNtp = "Waiting NTP..";
constexpr const char* kMsgNtpBypassed = "NTP not confirmed ({}); using the local clock unverified.";
constexpr const char* kMsgUsageUnreadable = "Usage file is unreadable; treating usage as unknown.";
constexpr const char* kMsgUsageReset = "Because of an error, usage file is reset: {}";
constexpr const char* kMsgLoadProfile = "Unknown error at load_profile: {}";
constexpr const char* kMsgRemaining = "Remaining: {} minutes";

constexpr const char* kProfiles[] = {"weekday", "weekend"};

using counting::is_weekend;

TimeOfDay block_time(const std::string& profile, const char* key, const Json& rules, const Json& defaults) {
  const Json& value = rules.contains(key) ? rules.at(key) : Json();
  if (auto t = parse_block_time(json::to_text(value))) return *t;
  std::string fallback = defaults.at(key).get<std::string>();
  notify(fmt::format(kMsgBadBlockTime, profile, key, json::literal(value), fallback));
  return *parse_block_time(fallback);
}

// The profile `name` of the merged view as the counter can use it: a value that is not an object,
// or a number member that is not a number, is replaced by its default, with one line each. The
// service starts and enforces with what is usable rather than ending over a hand-edited file.
Json usable_profile(const char* name, const Json& merged) {
  const Json defaults = config::defaults().at(name);
  const Json given = merged.contains(name) ? merged.at(name) : Json();
  if (!given.is_object()) {
    notify(fmt::format(kMsgProfileNotObject, name, json::literal(given)));
    return defaults;
  }
  Json rules = given;
  const char* limit_key = "DAILY_LIMIT_HOURS";
  const Json limit = json::member(rules, limit_key);
  if (!counting::daily_limit_seconds(limit)) {
    notify(fmt::format(kMsgNotANumber, name, limit_key, json::literal(limit), json::literal(defaults.at(limit_key))));
    rules[limit_key] = defaults.at(limit_key);
  } else if (!limits::computable_limit_hours(limit)) {
    notify(fmt::format(kMsgNeverReached, name, limit_key, json::literal(limit)));
  }
  const char* break_key = "POMODORO_START";
  const Json minute = rules.contains(break_key) ? rules.at(break_key) : defaults.at(break_key);
  if (!minute.is_null() && !counting::break_minute(minute)) {
    notify(fmt::format(kMsgNotANumber, name, break_key, json::literal(minute), json::literal(defaults.at(break_key))));
    rules[break_key] = defaults.at(break_key);
  }
  return rules;
}

long long whole_seconds(const Json& v, const char* what) {
  if (auto s = counting::whole_seconds(v)) return *s;
  throw std::runtime_error(fmt::format("{} is not a number: {}", what, json::literal(v)));
}

}  // namespace

long long _floordiv(long long a, long long b) { return counting::floor_div(a, b); }

UsageConfig _convert_config(Json merged) {
  UsageConfig out;
  const Json defaults = config::default_profile();
  for (const char* name : kProfiles) {
    Profile p;
    p.name = name;
    p.rules = usable_profile(name, merged);
    merged[name] = p.rules;
    p.block_start = block_time(name, "BLOCK_START", p.rules, defaults);
    p.block_end = block_time(name, "BLOCK_END", p.rules, defaults);
    (std::string(name) == "weekday" ? out.weekday : out.weekend) = std::move(p);
  }
  out.merged = std::move(merged);
  return out;
}

std::shared_ptr<const UsageConfig> load_config(StateAccess& state, const fs::path& path) {
  fs::path full = path.empty() ? config::config_path() : path.is_absolute() ? path : paths::get_base_dir() / path;
  notify(fmt::format(kMsgConfigRead, full.string()));
  return std::make_shared<const UsageConfig>(_convert_config(state.read_config(full)));
}

std::shared_ptr<const UsageConfig> load_config(const fs::path& path) { return load_config(system_state(), path); }

UsageManager::UsageManager(bool wait, UsageDeps deps)
    : wait_for_ntp(wait),
      clock_(deps.clock ? deps.clock : &system_clock()),
      state_(deps.state ? deps.state : &system_state()),
      ntp_state_(deps.ntp_state ? std::move(deps.ntp_state) : std::function<std::string()>([] { return machine::ntp_state(); })),
      config_path_(std::move(deps.config_path)) {
  set_config(load_config(*state_, config_path_));
  state_->protect_usage_file(local_date(_get_now()));
}

std::shared_ptr<const UsageSnapshot> UsageManager::snapshot() const {
  std::lock_guard<std::mutex> lk(fields_);
  if (snapshot_) return snapshot_;
  static const auto empty = std::make_shared<const UsageSnapshot>();
  return empty;
}

void UsageManager::_publish(std::shared_ptr<const UsageConfig> cfg) {
  auto next = std::make_shared<const UsageSnapshot>(UsageSnapshot{cfg, _profile_for(cfg)});
  std::lock_guard<std::mutex> lk(fields_);
  snapshot_ = std::move(next);
}

void UsageManager::set_config(std::shared_ptr<const UsageConfig> c) {
  std::lock_guard<std::mutex> writer(publish_);
  _publish(std::move(c));
}

void UsageManager::refresh_profile() {
  std::lock_guard<std::mutex> writer(publish_);
  _publish(snapshot()->config);
}

void UsageManager::reload_config() {
  // Read under the writers' lock too: two reloads that race publish in the order they read.
  std::lock_guard<std::mutex> writer(publish_);
  _publish(load_config(*state_, config_path_));
}

SysTime UsageManager::_get_now() {
  for (;;) {
    if (is_ntp_synced_cache || ntp_bypassed) return clock_->now();
    std::string st = ntp_state_();
    if (st == machine::NTP_SYNCED) {
      is_ntp_synced_cache = true;
      return clock_->now();
    }
    if (!wait_for_ntp) {
      ntp_bypassed = true;
      notify(fmt::format(kMsgNtpBypassed, st));
      return clock_->now();
    }
    // No budget is handed out on a clock nobody has confirmed: keep asking, once a minute.
    notify(kMsgWaitingNtp);
    clock_->sleep(std::chrono::seconds(config::service_tuning().NTP_RETRY_SEC));
  }
}

void UsageManager::_remember(const std::string& date, long long seconds) {
  std::lock_guard<std::mutex> lk(fields_);
  last_count_ = state::UsageData{date, seconds};
}

long long UsageManager::_remembered(const std::string& today) const {
  std::lock_guard<std::mutex> lk(fields_);
  return last_count_ && last_count_->date == today ? last_count_->seconds : 0;
}

long long UsageManager::_load() {
  Json value = state_->read_usage_file();
  if (value.is_null()) {
    usage_readable = false;
    notify(kMsgUsageUnreadable);
    // Still counted from what this counter last saw today, so the next count repairs the file
    // with that count and the limit keeps holding; a counter that saw nothing today starts at 0.
    return _remembered(local_date(_get_now()));
  }
  usage_readable = true;
  const std::string today = local_date(_get_now());
  try {
    if (!value.is_object())
      throw std::runtime_error(fmt::format("usage file holds {} instead of an object", value.type_name()));
    const Json seconds = value.contains("seconds") ? value.at("seconds") : Json(0);
    if (!value.contains("date") || value.at("date").is_null()) {
      // A count without a date is adopted as today's.
      long long s = whole_seconds(seconds, "seconds");
      state_->update_usage_file({today, s});
      _remember(today, s);
      return s;
    }
    if (value.at("date") != Json(today)) {
      // Yesterday's count is worth nothing today; the next count rewrites the file.
      state_->protect_usage_file(today);
      return 0;
    }
    long long s = whole_seconds(seconds, "seconds");
    _remember(today, s);
    return s;
  } catch (const std::exception& e) {
    notify(fmt::format(kMsgUsageReset, e.what()));
    state_->protect_usage_file(today);
    // A damaged file is no reason to forget today's count either.
    return _remembered(today);
  }
}

std::shared_ptr<const Profile> UsageManager::_load_profile() { return _profile_for(config()); }

std::shared_ptr<const Profile> UsageManager::_profile_for(const std::shared_ptr<const UsageConfig>& cfg) {
  try {
    if (!cfg) throw std::runtime_error("no configuration loaded");
    const Profile& p = is_weekend(_get_now()) ? cfg->weekend : cfg->weekday;
    return std::make_shared<const Profile>(p);
  } catch (const std::exception& e) {
    notify(fmt::format(kMsgLoadProfile, e.what()));
    return nullptr;
  }
}

namespace {
std::shared_ptr<const Profile> require(std::shared_ptr<const Profile> p) {
  if (!p) throw std::runtime_error("no current profile");
  return p;
}
}  // namespace

long long UsageManager::_daily_limit_sec() {
  auto p = require(profile());
  const Json& h = p->rules.contains("DAILY_LIMIT_HOURS") ? p->rules.at("DAILY_LIMIT_HOURS") : Json();
  if (auto s = counting::daily_limit_seconds(h)) return *s;
  throw std::runtime_error(fmt::format("DAILY_LIMIT_HOURS is not a number: {}", json::literal(h)));
}

std::optional<int> UsageManager::_pomodoro_start() {
  auto p = require(profile());
  const Json& m = p->rules.contains("POMODORO_START") ? p->rules.at("POMODORO_START") : Json();
  if (m.is_null()) return std::nullopt;
  if (auto minute = counting::break_minute(m)) return minute;
  throw std::runtime_error(fmt::format("POMODORO_START is not a number: {}", json::literal(m)));
}

std::pair<TimeOfDay, TimeOfDay> UsageManager::_night_block_time() {
  auto p = require(profile());
  return {p->block_start, p->block_end};
}

bool UsageManager::is_limit_exceeded() { return counting::limit_reached(_daily_limit_sec(), _load()); }

bool UsageManager::is_pomodoro_block_time() {
  auto start = _pomodoro_start();
  if (!start) return false;
  return local_tm(_get_now()).tm_min >= *start;
}

bool UsageManager::is_night_block_time() {
  auto [start, end] = _night_block_time();
  return in_block_window(counting::seconds_of_day(_get_now()), start, end);
}

bool UsageManager::is_notified() { return local_tm(_get_now()).tm_min % 10 == 0; }

long long UsageManager::_remaining_minutes() {
  return counting::remaining_minutes(_daily_limit_sec(), _load());
}

void UsageManager::notify_remaining_time() { notify(fmt::format(kMsgRemaining, _remaining_minutes())); }

void UsageManager::add_minutes() {
  long long seconds = _load();
  const std::string today = local_date(_get_now());
  state_->update_usage_file({today, seconds + TICK_SECONDS});
  _remember(today, seconds + TICK_SECONDS);
  clock_->sleep(std::chrono::seconds(TICK_SECONDS));
}

Json to_json(const UsageStatus& s) {
  Json j = Json::object();
  j["limit_hours"] = s.limit_hours;
  j["used_seconds"] = s.used_seconds ? Json(*s.used_seconds) : Json();
  j["remaining_minutes"] = s.remaining_minutes ? Json(*s.remaining_minutes) : Json();
  j["usage_readable"] = s.usage_readable;
  j["ntp_verified"] = s.ntp_verified;
  return j;
}

UsageStatus UsageManagerExtended::current_usage_status() {
  UsageStatus s;
  s.limit_hours = _floordiv(_daily_limit_sec(), 3600);
  long long used = _load();
  s.usage_readable = usage_readable;
  long long remaining = remaining_minutes();
  if (s.usage_readable) {
    s.used_seconds = used;
    s.remaining_minutes = remaining;
  }
  s.ntp_verified = is_ntp_synced_cache;
  return s;
}

}  // namespace hw::enforcement
