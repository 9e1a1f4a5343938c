#include "control/request_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include "cloud/device.h"
#include "cloud/numbers.h"
#include "cloud/outbox.h"
#include "crypto/crypto.h"
#include "crypto/password.h"
#include "control/reply.h"
#include "control/texts.h"
#include "dns/patterns.h"
#include "foundation/atomic_file.h"
#include "foundation/config.h"
#include "foundation/config_update.h"
#include "foundation/config_lock.h"
#include "foundation/limits.h"
#include "foundation/log.h"
#include "foundation/state.h"
#include "history/dns_stats_db.h"

namespace hw::control {

namespace fs = std::filesystem;

namespace {

constexpr long long DNS_STATS_DEFAULT_LIMIT = 20;
constexpr long long DNS_STATS_MAX_LIMIT = 200;
const char* const PROFILE_KEYS[] = {"weekday", "weekend"};
const char* const PROFILE_MEMBERS[] = {"DAILY_LIMIT_HOURS", "POMODORO_START", "BLOCK_START", "BLOCK_END"};
const char* const BOOLEAN_FLAGS[] = {"TRACK_WINDOW_TITLES", "DNS_STATS"};

bool action_is(const Json& request, const char* name) {
  auto it = request.find("action");
  return it != request.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

Json member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// The date one calendar day before `t`'s local date.
std::string local_yesterday(SysTime t) {
  std::tm tm = local_tm(t);
  tm.tm_mday -= 1;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t back = std::mktime(&tm);
  return local_date(std::chrono::system_clock::from_time_t(back));
}

}  // namespace

Json _payload_of(const Json& request) {
  auto it = request.find("payload");
  if (it == request.end() || !hw::json::truthy(*it)) return Json::object();
  if (!it->is_object()) throw std::invalid_argument("payload is not an object");
  return *it;
}

RequestHandler::RequestHandler(ReloadCallback on_config_reload, CloudLinkCallback on_cloud_link,
                               HandlerOptions options)
    : on_config_reload_(std::move(on_config_reload)),
      on_cloud_link_(std::move(on_cloud_link)),
      options_(options),
      clock_(options.clock ? *options.clock : system_clock()),
      refused_reports_(control_text::REFUSED_REPORTS, RepeatLog::Options{.now = [this] { return clock_.now(); }}) {}

bool RequestHandler::is_open_action(const Json& request) {
  return request.is_object() &&
         (action_is(request, "dns_stats") || action_is(request, "status") || action_is(request, "report_app_usage"));
}

std::optional<Json> RequestHandler::starting_reply(const Json& request) const {
  if (!starting_ || (request.is_object() && action_is(request, "status"))) return std::nullopt;
  return reply_error(control_text::SERVICE_STARTING);
}

Json RequestHandler::handle_request(const Json& request) {
  if (auto early = starting_reply(request)) return *early;
  if (is_open_action(request)) return answer_open(request);
  bool failed = false;
  Json reply = answer_guarded(request, failed);
  if (failed) clock_.sleep(options_.failure_delay);
  return reply;
}

Json RequestHandler::answer_open(const Json& request) {
  if (!request.is_object()) throw std::invalid_argument("the request is not an object");
  if (auto early = starting_reply(request)) return *early;
  if (action_is(request, "dns_stats")) return _dns_stats(_payload_of(request));
  if (action_is(request, "status")) return _status();
  return _report_app_usage(_payload_of(request));
}

Json RequestHandler::answer_guarded(const Json& request, bool& failed_verification) {
  failed_verification = false;
  if (!request.is_object()) throw std::invalid_argument("the request is not an object");
  if (auto early = starting_reply(request)) return *early;
  const Json action = member(request, "action");
  Json password = member(request, "password");
  if (!hw::json::truthy(password)) password = "";
  const Json payload = _payload_of(request);
  const std::optional<Json> secret = crypto::load_secret();

  if (!secret && action_is(request, "set_password")) {
    Json np = member(payload, "new_password");
    if (!hw::json::truthy(np)) return reply_error(control_text::EMPTY_PASSWORD);
    if (!np.is_string()) throw std::invalid_argument("new_password is not text");
    crypto::save_secret(crypto::hash_password(np.get_ref<const std::string&>()));
    notify(control_text::PASSWORD_SET_BOOTSTRAP);
    return reply_ok();
  }
  if (!secret) return reply_error(control_text::NO_PASSWORD);
  // A password that is not text never verifies.
  if (!password.is_string() || !crypto::verify_password(password.get_ref<const std::string&>(), *secret)) {
    failed_verification = true;
    return reply_error(control_text::INVALID_PASSWORD);
  }

  if (action_is(request, "pause") || action_is(request, "resume")) {
    try {
      config::ConfigWriteGuard guard;
      state::set_paused(action_is(request, "pause"));
    } catch (const std::exception& e) {
      return reply_error(e.what());  // an unreadable file stays as it is, and the tray shows why
    }
    return reply_ok();
  }
  if (action_is(request, "change_password")) {
    Json np = member(payload, "new_password");
    if (!hw::json::truthy(np)) return reply_error(control_text::EMPTY_PASSWORD);
    if (!np.is_string()) throw std::invalid_argument("new_password is not text");
    crypto::save_secret(crypto::hash_password(np.get_ref<const std::string&>()));
    return reply_ok();
  }
  if (action_is(request, "save_config")) return _save_config(payload);
  if (action_is(request, "start_enforcement")) return _start_enforcement();
  if (action_is(request, "dns_stats_clear")) {
    history::DnsStatsDB().clear();
    notify(control_text::DNS_COUNTS_CLEARED);
    return reply_ok();
  }
  if (action_is(request, "link_account")) return link_account(payload, on_cloud_link_);
  if (action_is(request, "unlink_account")) return unlink_account(on_cloud_link_);
  return reply_error(fmt::format(control_text::UNKNOWN_ACTION, hw::json::to_text(action)));
}

std::optional<std::string> RequestHandler::handle_line(std::string_view line) {
  Json request;
  try {
    request = hw::json::parse(line);
  } catch (const std::exception&) {
    return reply_line(reply_error(control_text::BAD_REQUEST));
  }
  try {
    return reply_line(handle_request(request));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", fmt::format(control_text::HANDLER_FAILED, e.what()).c_str());
    return std::nullopt;
  }
}

Json RequestHandler::_status() {
  Json data = Json::object();
  data["paused"] = state::get_paused();
  data["password_set"] = crypto::load_secret().has_value();
  data["enforcement_started"] = config::enforcement_started(config::read_raw());
  auto device = cloud::load_device();
  data["linked"] = device.has_value();
  Json name, base_url, accept_unlock;
  if (device && device->is_object()) {
    name = member(*device, "name");
    base_url = member(*device, "base_url");
    if (base_url.is_null()) base_url = config::constants().CLOUD_BASE_URL;
    // The choice made at linking, so the tray shows it instead of its default; read as the sync
    // reads it when an unlock arrives (absent: allowed).
    const Json stored = member(*device, "accept_remote_unlock");
    accept_unlock = !device->contains("accept_remote_unlock") || hw::json::truthy(stored);
  }
  data["linked_name"] = name;
  data["linked_base_url"] = base_url;
  data["accept_remote_unlock"] = accept_unlock;
  data["dns_armed"] = options_.dns_armed ? options_.dns_armed() : false;
  data["starting"] = starting_.load();
  return reply_ok(std::move(data));
}

Json RequestHandler::_dns_stats(const Json& payload) {
  Json date = member(payload, "date");
  std::string day = hw::json::truthy(date) ? hw::json::to_text(date) : local_date(clock_.now());
  long long limit = DNS_STATS_DEFAULT_LIMIT;
  auto lim = payload.find("limit");
  if (lim != payload.end()) limit = cloud::whole_number(*lim).value_or(DNS_STATS_DEFAULT_LIMIT);
  // A negative limit would mean "no limit" to SQLite: nothing is what it asks for.
  limit = std::clamp(limit, 0LL, DNS_STATS_MAX_LIMIT);
  Json rows = Json::array();
  if (limit > 0) {
    for (const auto& r : history::DnsStatsDB().top(day, limit)) {
      Json row = Json::object();
      row["domain"] = r.domain;
      row["queries"] = r.queries;
      row["blocked"] = r.blocked;
      rows.push_back(std::move(row));
    }
  }
  Json data = Json::object();
  data["date"] = day;
  data["rows"] = std::move(rows);
  return reply_ok(std::move(data));
}

Json RequestHandler::_report_app_usage(const Json& payload) {
  auto expected = cloud::reporter_token();
  if (!expected || expected->empty()) {
    refused_reports_.count(control_text::REFUSED_NOT_LINKED);
    return reply_error(control_text::NOT_LINKED);
  }
  Json given = member(payload, "reporter_token");
  std::string given_text = given.is_string() ? given.get<std::string>() : "";
  if (!crypto::equal_constant_time(given_text, *expected)) {
    refused_reports_.count(control_text::REFUSED_BAD_TOKEN);
    return reply_error(control_text::BAD_REPORTER_TOKEN);
  }
  refused_reports_.reset();
  Json date = member(payload, "date");
  std::string day = hw::json::truthy(date) ? hw::json::to_text(date) : "";
  Json rows = member(payload, "rows");
  if (day.size() != 10 || !rows.is_array()) return reply_error(control_text::MISSING_DATE_OR_ROWS);
  const SysTime now = clock_.now();
  if (day != local_date(now) && day != local_yesterday(now)) return reply_error(control_text::DATE_OUTSIDE_WINDOW);
  Json first = Json::array();
  for (size_t i = 0; i < rows.size() && i < static_cast<size_t>(cloud::MAX_APP_ROWS); ++i) first.push_back(rows[i]);
  cloud::OutboxOptions oo;
  oo.clock = &clock_;
  long long stored = cloud::Outbox(std::nullopt, oo).replace_app_day(day, first);
  Json data = Json::object();
  data["stored"] = stored;
  return reply_ok(std::move(data));
}

Json RequestHandler::_save_config(const Json& payload) {
  Json cfg = member(payload, "config");
  if (!cfg.is_object()) return reply_error(control_text::MISSING_CONFIG);
  for (const char* key : PROFILE_KEYS) {
    Json profile = member(cfg, key);
    if (!profile.is_object()) return reply_error(fmt::format(control_text::MISSING_PROFILE, key));
    for (const char* sub : PROFILE_MEMBERS)
      if (!profile.contains(sub)) return reply_error(fmt::format(control_text::MISSING_KEY, key, sub));
    // Numbers are stored only when the counter can use them as they are: nothing may wrap later.
    const Json& limit = profile.at("DAILY_LIMIT_HOURS");
    if (!limits::storable_limit_hours(limit))
      return reply_error(fmt::format(control_text::INVALID_NUMBER, key, "DAILY_LIMIT_HOURS", hw::json::literal(limit)));
    const Json& minute = profile.at("POMODORO_START");
    if (!limits::valid_stored_break_minute(minute))
      return reply_error(fmt::format(control_text::INVALID_NUMBER, key, "POMODORO_START", hw::json::literal(minute)));
  }
  auto bl_it = cfg.find("DNS_BLOCKLIST");
  Json blocklist = bl_it == cfg.end() ? Json::array() : *bl_it;
  if (!blocklist.is_array()) return reply_error(control_text::BLOCKLIST_NOT_LIST);
  std::set<std::string> patterns;  // ordered by byte, which for UTF-8 is by code point
  for (const auto& entry : blocklist) {
    if (!entry.is_string())
      return reply_error(fmt::format(control_text::ENTRY_NOT_STRING, hw::json::literal(entry)));
    auto [ok, err] = dns::validate_pattern(entry);
    if (!ok) return reply_error(fmt::format(control_text::INVALID_PATTERN, hw::json::literal(entry), err));
    patterns.insert(dns::normalize_pattern(entry.get_ref<const std::string&>()));
  }
  cfg["DNS_BLOCKLIST"] = Json(std::vector<std::string>(patterns.begin(), patterns.end()));
  for (const char* flag : BOOLEAN_FLAGS) {
    auto it = cfg.find(flag);
    if (it != cfg.end() && !it->is_boolean()) return reply_error(fmt::format(control_text::FLAG_NOT_BOOL, flag));
  }

  try {
    const fs::path path = config::config_path();
    {
      config::ConfigWriteGuard guard;
      Json merged = config::read_for_update(path);
      for (auto it = cfg.begin(); it != cfg.end(); ++it) merged[it.key()] = it.value();
      if (!merged.contains("paused")) merged["paused"] = false;
      config::write_config(merged, path, 4);
    }
    state::protect_file(path, true);
    if (on_config_reload_) on_config_reload_();
  } catch (const std::exception& e) {
    return reply_error(e.what());
  }
  return reply_ok();
}

Json RequestHandler::_start_enforcement() {
  try {
    {
      config::ConfigWriteGuard guard;
      Json raw = config::read_for_update();
      raw[config::ENFORCEMENT_STARTED] = true;
      config::write_config(raw);
    }
    state::protect_file(config::config_path(), true);
    notify(control_text::ENFORCEMENT_STARTED);
    if (on_config_reload_) on_config_reload_();
  } catch (const std::exception& e) {
    return reply_error(e.what());
  }
  return reply_ok();
}

}  // namespace hw::control
