#include "cloud/sync.h"

#include <fmt/format.h>

#include <algorithm>

#include "cloud/device.h"
#include "cloud/http.h"
#include "cloud/signing.h"
#include "cloud/sync_thread_name.h"
#include "cloud/time_zone.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/tuning.h"

namespace hw::cloud {

UsageSource::UsageSource(history::UsageDB* db) {
  if (db) fetch = [db](long long limit) { return db->fetch_all(limit); };
}

DomainSource::DomainSource(history::DnsStatsDB* db) {
  if (db) top = [db](const std::string& date, long long limit) { return db->top(date, limit); };
}

int _next_backoff(int backoff) {
  const int interval = config::service_tuning().SYNC_INTERVAL_SEC;
  if (backoff <= 0) return interval;
  return std::min(BACKOFF_MAX_SEC, std::max(interval, backoff * 2));
}

namespace {

OutboxOptions outbox_options(Clock* clock) {
  OutboxOptions o;
  o.clock = clock;
  return o;
}

}  // namespace

CloudSync::CloudSync(StatusProvider status_provider, ReloadCallback on_config_reload, UsageSource usage_db,
                     AppSource app_db, DomainSource dns_stats_db, CloudSyncOptions options)
    : status_provider_(std::move(status_provider)),
      on_config_reload_(std::move(on_config_reload)),
      usage_db_(std::move(usage_db)),
      app_db_(std::move(app_db)),
      dns_stats_db_(std::move(dns_stats_db)),
      transport_(options.transport ? std::move(options.transport) : Transport(&request)),
      clock_(options.clock ? *options.clock : system_clock()),
      waiter_(std::move(options.waiter)),
      time_zone_(options.time_zone ? std::move(options.time_zone) : std::function<std::string()>([] {
        return local_time_zone();
      })),
      outbox_(options.outbox_path, outbox_options(options.clock)) {
  if (!waiter_) waiter_ = [this](std::chrono::seconds d) { _wait(d); };
}

CloudSync::~CloudSync() { stop(); }

void CloudSync::start() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] {
    set_current_thread_name(SYNC_THREAD_NAME);
    _run();
  });
  notify(sync_text::THREAD_STARTED);
}

void CloudSync::stop() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_ = true;
    // The thread itself may ask to stop (from a callback); it cannot wait for itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) finished = std::move(thread_);
  }
  stop_cv_.notify_all();
  if (finished.joinable()) finished.join();
}

bool CloudSync::_stopping() const {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return stopping_;
}

bool CloudSync::_wait(std::chrono::seconds d) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void CloudSync::enqueue(const std::string& kind, const Json& detail) { outbox_.add_event(kind, detail); }

std::vector<Json> CloudSync::pending_acks() const {
  std::lock_guard<std::mutex> lock(acks_mutex_);
  return pending_acks_;
}

void CloudSync::_run() {
  int backoff = 0;
  while (!_stopping()) {
    std::optional<Json> device = load_device();
    if (!device) {
      // Not linked: nothing is sent, and queued events wait for the next link.
      waiter_(std::chrono::seconds(config::service_tuning().SYNC_INTERVAL_SEC));
      continue;
    }
    try {
      sync_once(*device);
      backoff = 0;
      waiter_(std::chrono::seconds(config::service_tuning().SYNC_INTERVAL_SEC));
    } catch (const CloudError& e) {
      if (e.status && *e.status == 401) {
        // The link was revoked: forget it and go idle until the next link, without a back-off.
        notify(sync_text::REVOKED);
        clear_device();
        continue;
      }
      backoff = _next_backoff(backoff);
      notify(fmt::format(sync_text::FAILED, e.what(), backoff));
      waiter_(std::chrono::seconds(backoff));
    } catch (const std::exception& e) {
      backoff = _next_backoff(backoff);
      notify(fmt::format(sync_text::OTHER_ERROR, e.what(), backoff));
      waiter_(std::chrono::seconds(backoff));
    } catch (...) {
      backoff = _next_backoff(backoff);
      notify(fmt::format(sync_text::OTHER_ERROR, "unknown error", backoff));
      waiter_(std::chrono::seconds(backoff));
    }
  }
}

Json CloudSync::_usage_days(bool clock_verified) {
  Json out = Json::array();
  if (!usage_db_.fetch) return out;
  std::vector<history::UsageRow> rows = usage_db_.fetch(BACKFILL_DAYS);
  if (rows.size() > static_cast<size_t>(MAX_USAGE_DAYS)) rows.resize(MAX_USAGE_DAYS);
  const std::string zone = time_zone_();
  for (const auto& row : rows) {
    Json rec = Json::object();
    rec["date"] = row.date ? Json(*row.date) : Json();
    rec["time_zone"] = zone;
    rec["used_seconds"] = row.seconds.value_or(0);
    rec["limit_seconds"] = row.limit_seconds ? Json(*row.limit_seconds) : Json();
    rec["profile"] = row.profile ? Json(*row.profile) : Json();
    rec["clock_verified"] = clock_verified;
    out.push_back(std::move(rec));
  }
  return out;
}

Json CloudSync::_app_days(const std::string& today) {
  std::vector<AppDayRow> rows;
  if (app_db_.today) {
    rows = app_db_.today(today);
    if (rows.size() > static_cast<size_t>(MAX_APP_ROWS)) rows.resize(MAX_APP_ROWS);
  } else {
    rows = outbox_.take_app_days(MAX_APP_ROWS);
  }
  Json out = Json::array();
  for (const auto& row : rows) {
    out.push_back(Json{{"date", app_db_.today ? today : row.date},
                       {"app", row.app},
                       {"exe_path", row.exe_path},
                       {"seconds", row.seconds}});
  }
  return out;
}

Json CloudSync::_domain_days(const std::string& today) {
  Json out = Json::array();
  if (!dns_stats_db_.top) return out;
  std::vector<history::DomainRow> rows;
  try {
    rows = dns_stats_db_.top(today, MAX_DOMAIN_ROWS);
  } catch (const std::exception& e) {
    notify(fmt::format(sync_text::DOMAIN_READ_FAILED, e.what()));
    return out;
  }
  for (const auto& row : rows) {
    out.push_back(Json{{"date", today}, {"domain", row.domain}, {"queries", row.queries}, {"blocked", row.blocked}});
  }
  return out;
}

Json CloudSync::_body(const std::vector<OutboxEvent>& events) {
  Json status = status_provider_ ? status_provider_() : Json::object();
  if (!status.is_object()) status = Json::object();
  Json signing = signing_parameters();
  for (auto it = signing.begin(); it != signing.end(); ++it) status[it.key()] = it.value();
  const bool clock_verified = hw::json::member(status, "ntp_state") == Json("synced");
  const std::string today = local_date(clock_.now());

  Json body = Json::object();
  body["status"] = std::move(status);
  body["usage_days"] = _usage_days(clock_verified);
  body["app_days"] = _app_days(today);
  body["domain_days"] = _domain_days(today);
  Json ev = Json::array();
  for (const auto& e : events) {
    ev.push_back(Json{{"client_event_id", e.client_event_id},
                      {"kind", e.kind},
                      {"occurred_at", e.occurred_at},
                      {"detail", e.detail}});
  }
  body["events"] = std::move(ev);
  Json acks = Json::array();
  for (const auto& a : pending_acks()) acks.push_back(a);
  body["acks"] = std::move(acks);
  return body;
}

Json CloudSync::sync_once(const Json& device) {
  if (!device.is_object()) throw std::runtime_error(sync_text::DEVICE_NOT_OBJECT);
  const Json base = hw::json::member(device, "base_url");
  const std::string base_url =
      base.is_string() && !base.get_ref<const std::string&>().empty() ? base.get<std::string>()
                                                                       : config::constants().CLOUD_BASE_URL;
  // A record without an origin, and none configured: there is nowhere to send to, and nothing is
  // taken from the outbox (the loop backs off and tries again, the events wait).
  if (text::trim(base_url).empty()) throw CloudError(http_text::NO_SERVER);
  std::vector<OutboxEvent> events = outbox_.take_events(MAX_EVENTS);
  Json body = _body(events);

  const Json token_value = hw::json::member(device, "token");
  std::optional<std::string> token;
  if (token_value.is_string()) token = token_value.get<std::string>();

  Json reply = transport_(base_url, SYNC_PATH, body, token);
  // Anything but an object leaves the events queued: they are sent again with the next exchange.
  if (!reply.is_object()) throw std::runtime_error(sync_text::REPLY_NOT_OBJECT);

  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const auto& e : events) ids.push_back(e.client_event_id);
  outbox_.drop_events(ids);
  outbox_.prune_app_days();
  {
    std::lock_guard<std::mutex> lock(acks_mutex_);
    pending_acks_.clear();
  }

  auto commands = reply.find("commands");
  if (commands != reply.end() && commands->is_array()) {
    for (const Json& command : *commands) {
      Json ack = Json::object();
      ack["id"] = hw::json::member(command, "id");
      ack["result"] = _apply(device, command);
      std::lock_guard<std::mutex> lock(acks_mutex_);
      pending_acks_.push_back(std::move(ack));
    }
  }
  return reply;
}

}  // namespace hw::cloud
