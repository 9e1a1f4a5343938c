#pragma once
// The service's one thread that talks to the cloud service. Once a minute, while the machine is
// linked, it sends the status, recent usage, per-application and per-domain totals, queued events
// and the results of the commands it last received; the reply may carry commands, which it applies
// and acknowledges in the next request. Producers (the enforcement loop, the control handlers)
// only queue events in the outbox on disk, so a slow or dead cloud never holds them up.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/outbox.h"
#include "foundation/clock.h"
#include "foundation/json_text.h"
#include "history/dns_stats_db.h"
#include "history/usage_db.h"

namespace hw::cloud {

using Json = hw::json::Json;

// The default of HOURWARDEN_SYNC_INTERVAL_SEC (config::service_tuning), which the waits use.
inline constexpr int SYNC_INTERVAL_SEC = 60;
inline constexpr int BACKOFF_MAX_SEC = 1800;
inline constexpr const char* SYNC_PATH = "/api/v1/sync";
inline constexpr const char* SYNC_THREAD_NAME = "cloud-sync";

namespace sync_text {
inline constexpr const char* THREAD_STARTED = "Cloud sync thread started";
inline constexpr const char* REVOKED = "Cloud link revoked by the server; clearing the device token";
inline constexpr const char* FAILED = "Cloud sync failed ({}); retrying in {}s";
inline constexpr const char* OTHER_ERROR = "Cloud sync error ({}); retrying in {}s";
inline constexpr const char* DOMAIN_READ_FAILED = "Failed to read domain counts for sync: {}";
inline constexpr const char* UNKNOWN_ACTION = "Refusing unknown command action: {}";
inline constexpr const char* COMMAND_FAILED = "Command {} failed: {}";
inline constexpr const char* UNLOCK_APPLIED = "Remote unlock applied: {}";
inline constexpr const char* BAD_SIGNATURE = "Refusing a policy command with an invalid signature";
inline constexpr const char* POLICY_EXCEEDS_CAPS = "Refusing a signed policy that exceeds the built-in caps";
inline constexpr const char* ADDITIONS_EXCEED_CAPS = "Refusing signed blocklist additions that exceed the built-in caps";
inline constexpr const char* POLICY_APPLIED = "Remote policy applied (signature verified)";
inline constexpr const char* DEVICE_NOT_OBJECT = "the device record is not a JSON object";
inline constexpr const char* REPLY_NOT_OBJECT = "the cloud service's reply is not a JSON object";
}  // namespace sync_text

// Results acknowledged to the cloud service, one per command.
namespace ack_text {
inline constexpr const char* OK = "ok";
inline constexpr const char* UNKNOWN_ACTION = "rejected: unknown action";
inline constexpr const char* UNLOCK_DISABLED = "rejected: remote unlock disabled on this device";
inline constexpr const char* REPLAYED = "rejected: replayed nonce";
inline constexpr const char* EXPIRED = "rejected: expired";
inline constexpr const char* BAD_SIGNATURE = "rejected: bad signature";
inline constexpr const char* EXCEEDS_CAPS = "rejected: exceeds caps";
inline constexpr const char* FAILED = "error: {}";
// Notes of the unlock log line.
inline constexpr const char* PAUSED = "paused";
inline constexpr const char* PASSWORD_CLEARED = "password cleared";
inline constexpr const char* PASSWORD_UNSET = "password already unset";
inline constexpr const char* NOTHING = "nothing";
}  // namespace ack_text

// The status object without the signing parameters (paused, ntp_state, agent_version, policy).
using StatusProvider = std::function<Json()>;
using ReloadCallback = std::function<void()>;
// One POST to the cloud service, as `request` of the HTTP client does it.
using Transport = std::function<Json(const std::string& base_url, const std::string& path, const Json& payload,
                                     const std::optional<std::string>& token)>;
// Waits up to that long; returns early when the sync is stopped.
using Waiter = std::function<void(std::chrono::seconds)>;

// Where the exchange reads its history from. Each converts from a store pointer (null: none given),
// or takes a plain function so that a test can stand in for a store.
struct UsageSource {
  std::function<std::vector<history::UsageRow>(long long limit)> fetch;
  UsageSource() = default;
  UsageSource(std::nullptr_t) {}
  UsageSource(history::UsageDB* db);
  UsageSource(std::function<std::vector<history::UsageRow>(long long)> f) : fetch(std::move(f)) {}
};
// Today's rows of a per-application store: {app, exe_path, seconds} with the given date.
struct AppSource {
  std::function<std::vector<AppDayRow>(const std::string& date_iso)> today;
  AppSource() = default;
  AppSource(std::nullptr_t) {}
  AppSource(std::function<std::vector<AppDayRow>(const std::string&)> f) : today(std::move(f)) {}
};
struct DomainSource {
  std::function<std::vector<history::DomainRow>(const std::string& date_iso, long long limit)> top;
  DomainSource() = default;
  DomainSource(std::nullptr_t) {}
  DomainSource(history::DnsStatsDB* db);
  DomainSource(std::function<std::vector<history::DomainRow>(const std::string&, long long)> f)
      : top(std::move(f)) {}
};

struct CloudSyncOptions {
  Transport transport;                         // empty: the HTTP client's request
  Clock* clock = nullptr;                      // Unix time, the local date, event times; null: the system clock
  Waiter waiter;                               // empty: wait on the stop signal (_wait)
  std::optional<std::filesystem::path> outbox_path;  // none: <install dir>/cloud_outbox.db
  std::function<std::string()> time_zone;      // empty: local_time_zone()
};

class CloudSync {
 public:
  CloudSync(StatusProvider status_provider, ReloadCallback on_config_reload = nullptr, UsageSource usage_db = nullptr,
            AppSource app_db = nullptr, DomainSource dns_stats_db = nullptr, CloudSyncOptions options = {});
  // Stops the thread and waits for it.
  ~CloudSync();
  CloudSync(const CloudSync&) = delete;
  CloudSync& operator=(const CloudSync&) = delete;

  // Starts the "cloud-sync" thread (once).
  void start();
  // Ends the thread at its current or next wait and joins it (when called from another thread).
  void stop();
  // Queues an event for the next exchange; returns at once.
  void enqueue(const std::string& kind, const Json& detail = nullptr);
  // One exchange with the given device record; returns the reply. Throws what the transport
  // throws; nothing queued is dropped then.
  Json sync_once(const Json& device);

  Outbox& outbox() { return outbox_; }
  // The acknowledgements the next exchange will carry.
  std::vector<Json> pending_acks() const;

  // The thread's body: runs until stopped. Public so that a test can drive it on its own thread.
  void _run();
  // Waits up to `d` on the stop signal; true when stopped.
  bool _wait(std::chrono::seconds d);
  bool _stopping() const;

  // The request body of an exchange with these events.
  Json _body(const std::vector<OutboxEvent>& events);
  // Applies one command of a reply and gives its result text.
  std::string _apply(const Json& device, const Json& command);

 private:
  std::string _unlock(const Json& device, const Json& command);
  std::string _set_policy(const Json& device, const Json& command);
  Json _usage_days(bool clock_verified);
  Json _app_days(const std::string& today);
  Json _domain_days(const std::string& today);

  StatusProvider status_provider_;
  ReloadCallback on_config_reload_;
  UsageSource usage_db_;
  AppSource app_db_;
  DomainSource dns_stats_db_;
  Transport transport_;
  Clock& clock_;
  Waiter waiter_;
  std::function<std::string()> time_zone_;
  Outbox outbox_;

  // The acknowledgements belong to the sync thread; the lock lets a caller look at them.
  mutable std::mutex acks_mutex_;
  std::vector<Json> pending_acks_;

  mutable std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// The next back-off: 60 after none, then doubled, at most BACKOFF_MAX_SEC.
int _next_backoff(int backoff);

}  // namespace hw::cloud
