#pragma once
// The service's on-disk queue of what it still owes the cloud service (events, per-application
// daily totals) and its memory of applied command nonces: "cloud_outbox.db" in the install
// directory. Producers write here and return at once; only the sync thread talks to the network.
// No operation passes a failure to its caller: each is logged and gives a neutral result.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/json_text.h"

namespace hw::cloud {

using Json = hw::json::Json;
namespace fs = std::filesystem;

inline constexpr const char* OUTBOX_DB = "cloud_outbox.db";
inline constexpr int MAX_EVENTS = 200;
inline constexpr int MAX_APP_ROWS = 500;
inline constexpr int BACKFILL_DAYS = 7;
inline constexpr int MAX_USAGE_DAYS = 120;
inline constexpr int MAX_DOMAIN_ROWS = 500;
// How long an operation waits for the database while another connection holds it.
inline constexpr int OUTBOX_BUSY_TIMEOUT_MS = 10000;
// Most events kept while nothing is sent (no device linked, the cloud unreachable). The
// enforcement loop queues one event per kind and second while a limit holds, so an unlinked
// machine would otherwise grow the file without end.
inline constexpr long long MAX_QUEUED_EVENTS = 10000;

inline const std::vector<std::string>& AGENT_EVENT_KINDS() {
  static const std::vector<std::string> kinds = {"paused",       "resumed",        "night_block",
                                                 "limit_reached", "pomodoro_suspend", "agent_linked",
                                                 "agent_unlinked", "clock_unverified"};
  return kinds;
}

namespace outbox_text {
inline constexpr const char* UNKNOWN_KIND = "Refusing to queue unknown event kind: {}";
inline constexpr const char* INIT_FAILED = "Failed to init cloud outbox: {}";
inline constexpr const char* QUEUE_FAILED = "Failed to queue cloud event: {}";
inline constexpr const char* READ_FAILED = "Failed to read cloud outbox: {}";
inline constexpr const char* CLEAR_FAILED = "Failed to clear cloud outbox: {}";
inline constexpr const char* STORE_APPS_FAILED = "Failed to store reported app usage: {}";
inline constexpr const char* READ_APPS_FAILED = "Failed to read reported app usage: {}";
inline constexpr const char* PRUNE_APPS_FAILED = "Failed to prune reported app usage: {}";
inline constexpr const char* NONCE_FAILED = "Failed to record command nonce: {}";
}  // namespace outbox_text

struct OutboxEvent {
  std::string client_event_id;
  std::string kind;
  std::string occurred_at;
  Json detail;  // always an object
};

struct AppDayRow {
  std::string date;
  std::string app;
  std::string exe_path;
  long long seconds = 0;
  friend bool operator==(const AppDayRow&, const AppDayRow&) = default;
};

struct OutboxOptions {
  Clock* clock = nullptr;                        // null: the system clock
  long long max_queued_events = MAX_QUEUED_EVENTS;
};

fs::path default_outbox_path();

class Outbox {
 public:
  // Keeps the path (default: <install dir>/cloud_outbox.db) and creates the tables.
  explicit Outbox(std::optional<fs::path> db_path = std::nullopt, OutboxOptions options = {});

  const fs::path& db_path() const { return db_path_; }

  void add_event(const std::string& kind, const Json& detail = nullptr);
  std::vector<OutboxEvent> take_events(int limit = MAX_EVENTS);
  void drop_events(const std::vector<std::string>& ids);
  // Replaces the day's rows; the number of rows given, or 0 (logged, nothing changed) on failure.
  long long replace_app_day(const std::string& date_iso, const Json& rows);
  std::vector<AppDayRow> take_app_days(int limit = MAX_APP_ROWS);
  void prune_app_days(int keep_days = BACKFILL_DAYS);
  // true for a nonce seen for the first time; false for a replay or on failure.
  bool remember_nonce(const std::string& nonce, long long expires_at);

 private:
  void _init();
  fs::path db_path_;
  OutboxOptions options_;
  Clock& clock_;
  std::mutex mutex_;
};

// "2024-03-01T10:15:00+00:00": UTC to the second.
std::string utc_iso(SysTime t);

}  // namespace hw::cloud
