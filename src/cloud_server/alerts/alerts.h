#pragma once
// Telling the owner when a machine slips out of their hands: its rules were loosened on the machine
// itself, its clock went unverified, it went silent, or it was unlinked. Each alert is a row in the
// storage (the page lists them) and is delivered by e-mail over SMTP and/or a webhook (ntfy style)
// by a worker thread, never by the request that noticed it. Delivery is claimed row by row with a
// conditional UPDATE, so two instances on one database deliver each alert once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud_server/storage/storage.h"

namespace hw::cloud_server {

namespace alert_kind {
inline constexpr const char* POLICY_LOOSENED = "policy_loosened";
inline constexpr const char* CLOCK_UNVERIFIED = "clock_unverified";
inline constexpr const char* SILENT = "silent";
inline constexpr const char* UNLINKED = "unlinked";
// A waiting restore of extra time was signed with a control password the machine no longer has.
inline constexpr const char* RESTORE_STALE = "restore_stale";
}  // namespace alert_kind

// The machine's own event when it unlinks itself.
inline constexpr const char* UNLINK_EVENT = "agent_unlinked";

inline constexpr std::int64_t DEFAULT_SILENT_AFTER = 3600;
inline constexpr std::int64_t CLOCK_ALERT_AFTER = 300;
inline constexpr int MAX_DELIVERY_ATTEMPTS = 8;
inline constexpr std::int64_t FIRST_RETRY_DELAY = 5;
inline constexpr std::int64_t MAX_RETRY_DELAY = 3600;
// How long a claimed alert stays with the instance that claimed it (a crash lets it go after this).
inline constexpr std::int64_t DELIVERY_CLAIM_SECONDS = 120;
inline constexpr std::int64_t SILENCE_CHECK_INTERVAL = 60;
inline constexpr size_t MAX_LISTED_REMOVALS = 20;

struct AlertSettings {
  std::string smtp_url;    // "smtp://host:port" or "smtps://..."; empty: no e-mail
  std::string smtp_from;   // the envelope and From address
  std::string webhook_url; // "http(s)://..."; empty: no webhook
  std::int64_t silent_after = DEFAULT_SILENT_AFTER;
  std::int64_t clock_after = CLOCK_ALERT_AFTER;
  int delivery_timeout_seconds = 20;
  std::chrono::milliseconds tick{1000};  // how often the worker looks for work
};

struct Alert {
  std::int64_t id = 0;
  std::int64_t device_id = 0;
  std::string kind;
  Json detail;  // an object: what changed, for the page to show
  std::int64_t created_at = 0;
};

// --- deciding ------------------------------------------------------------------------------------

// How the machine's reported status changed for the worse, as a list of changes (empty: nothing
// was loosened). `owner_payloads` are the set_policy payloads the machine acknowledged "ok" since
// its previous report: a profile equal to one of them is the owner's own doing.
// `owner_paused`: an unlock that pauses was acknowledged since the previous report.
Json loosening_changes(const Json& before_status, const Json& after_status, const std::vector<Json>& owner_payloads,
                       bool owner_paused);

// --- storing -------------------------------------------------------------------------------------

// Adds an alert; a dedupe_key already used for this device adds nothing (a resent event, a second
// instance noticing the same silence). True when added.
bool add_alert(Storage& storage, std::int64_t device_id, std::string_view kind, const Json& detail,
               const std::optional<std::string>& dedupe_key, std::int64_t now, bool email, bool webhook);

// The owner's alerts, newest first, of one device when given.
std::vector<Alert> list_alerts(Storage& storage, std::int64_t owner_id, std::optional<std::int64_t> device_id,
                               int limit);

Json alert_view(const Alert& a);

// --- delivering ----------------------------------------------------------------------------------

struct OutgoingAlert {
  std::string to;       // the owner's e-mail
  std::string subject;  // also the webhook's Title
  std::string text;     // the body (never logged)
};

// One attempt; "" on success, else why it failed (no message text in it).
std::string send_mail(const AlertSettings& settings, const OutgoingAlert& alert);
std::string send_webhook(const AlertSettings& settings, const OutgoingAlert& alert);

// The subject and text of an alert, in English (the server knows no owner's language).
OutgoingAlert compose(const Alert& alert, const std::string& device_name, const std::string& owner_email);

class AlertService {
 public:
  AlertService(Storage& storage, AlertSettings settings, std::function<std::int64_t()> now,
               std::function<void(std::string_view)> log);
  ~AlertService();
  AlertService(const AlertService&) = delete;
  AlertService& operator=(const AlertService&) = delete;

  void start();
  void stop();

  // Called after a sync was stored: compares with the status the device had before.
  void after_sync(const Device& before, const SyncBatch& batch, std::int64_t now);
  // Called after the owner removed a machine.
  void after_revoke(const Device& device, std::int64_t now);

  // One round of the worker (the silence check when due, then due deliveries); for tests.
  void run_once();
  // Silence check now, whoever ran it last; alerts added.
  int check_silence(std::int64_t now);
  // Delivers what is due; alerts finished (sent or given up) by this call.
  int deliver_due(std::int64_t now);

  const AlertSettings& settings() const { return settings_; }

 private:
  void log(const std::string& line) const;
  bool email_on() const { return !settings_.smtp_url.empty(); }
  bool webhook_on() const { return !settings_.webhook_url.empty(); }

  Storage& storage_;
  AlertSettings settings_;
  std::function<std::int64_t()> now_;
  std::function<void(std::string_view)> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool wake_ = false;
  std::thread worker_;
};

}  // namespace hw::cloud_server
