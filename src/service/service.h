#pragma once
// `hourwarden service`: builds every subsystem in its start-up order, hands them the callbacks
// that tie them together, and runs the enforcement loop on the calling thread. The only code
// that knows every subsystem; nothing else includes from here.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "control/server.h"
#include "dns/enforcement.h"
#include "dns/enforcement_stats.h"
#include "enforcement/loop.h"
#include "enforcement/usage.h"
#include "foundation/json_text.h"
#include "history/dns_stats_db.h"
#include "history/usage_db.h"

namespace hw::service {

using Json = hw::json::Json;

namespace text {
inline constexpr const char* SERVICE_ERROR = "Service Error: {}";
inline constexpr const char* EARLY_CONFIG_FAILED = "Early config read failed (proxy starts with empty blocklist): {}";
inline constexpr const char* RELOADED = "Config reloaded via control server";
inline constexpr const char* RELOAD_FAILED = "Config reload failed: {}";
inline constexpr const char* CONFIG_UNREADABLE = "config.json changed but cannot be read ({}); the rules in force stay";
inline constexpr const char* ALREADY_RUNNING = "Another Hourwarden service is already running (pid {}).";
inline constexpr const char* LOCK_FAILED = "Cannot take the service lock {}: {}";
}  // namespace text

class Service;

// The cloud link as the rest of the service sees it: started once the clock is verified, and the
// sink of the loop's and the account commands' events (queued on disk, never sent from the
// caller's thread).
class CloudLink : public enforcement::EventSink {
 public:
  virtual void start() = 0;
};

// Every piece the start-up builds or runs, one member per step, in the order they run. The
// defaults (real_parts) act on the real machine; tests replace members to watch the order and
// the wiring without touching it.
struct ServiceParts {
  std::function<void()> protect_config;                                                // 1
  std::function<void()> cleanup_legacy_hosts;                                          // 2
  std::function<std::shared_ptr<const enforcement::UsageConfig>()> load_early_config;  // 3 (may throw)
  std::function<std::unique_ptr<dns::DnsEnforcement>()> make_dns;                      // 4
  // The real hooks keep their own reference: they run at exit, after the service is gone.
  std::function<void(std::shared_ptr<dns::DnsEnforcement>)> install_shutdown_hooks;    // 4
  std::function<void()> restore_redirect;                                              // 5
  std::function<std::unique_ptr<enforcement::UsageManager>()> make_usage;              // 7 (waits for the clock)
  std::function<std::unique_ptr<history::UsageDB>()> make_usage_db;                    // 8
  std::function<std::unique_ptr<history::DnsStatsDB>()> make_dns_stats_db;             // 8
  std::function<void(const std::filesystem::path&)> protect_private;                   // 8
  std::function<std::unique_ptr<CloudLink>(Service&)> make_cloud;                      // 9
  std::function<std::unique_ptr<control::ControlServer>(Service&)> make_control;       // 0 (ready after 9)
  std::function<void(Service&)> run_loop;                                              // 11
  // For the callbacks.
  std::function<void()> flush_dns_cache;
  std::function<std::string()> ntp_state;
};

// The real machine.
ServiceParts real_parts();

class Service {
 public:
  explicit Service(ServiceParts parts = real_parts());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The control server (answering as starting), then steps 1 to 9: the DNS enforcement armed
  // from the early configuration, the counter (after the clock check), the stores, the cloud
  // link; then the control server answers every action. Throws what a step
  // throws; the shutdown hooks stay installed.
  void start();
  // Step 11: the enforcement loop on the calling thread; does not return with the real loop.
  void run();

  // The configuration-reload callback, for the control server and the cloud link: a fresh
  // configuration for the counter, the blocklist for the DNS enforcement, a flushed DNS cache.
  // Never fails towards its caller.
  void _reload_config();
  // The loop's call when config.json may have changed on disk (`hourwarden config`, a hand edit):
  // reloads as above when the rules in the file differ from the ones in force. Keys the loop
  // follows itself (mode, pause, setup state) are not rules here, and a save that the control
  // server or the cloud link already reloaded differs in nothing, so each change reloads once.
  void _reload_if_config_changed();
  // The status record the cloud link reports.
  Json _status();
  // config.json as written, reduced to what the cloud compares between two reports.
  Json _raw_policy();
  // The account commands' events ("agent_linked", "agent_unlinked"), queued with the cloud link.
  void _on_cloud_link(const std::string& kind);

  // What the start-up built; null before its step.
  dns::DnsEnforcement* dns() { return dns_.get(); }
  enforcement::UsageManager* usage() { return usage_.get(); }
  history::UsageDB* usage_db() { return usage_db_.get(); }
  history::DnsStatsDB* dns_stats_db() { return dns_stats_db_.get(); }
  dns::EnforcementStatsSource* stats() { return stats_.get(); }
  CloudLink* cloud() { return cloud_.get(); }
  control::ControlServer* control() { return control_.get(); }

 private:
  ServiceParts parts_;
  std::mutex reload_mutex_;
  std::string unreadable_logged_;  // the loop thread's last "cannot be read" line, said once  // one reload at a time: the last to publish is the last to apply
  std::shared_ptr<dns::DnsEnforcement> dns_;
  std::unique_ptr<dns::EnforcementStatsSource> stats_;
  std::unique_ptr<enforcement::UsageManager> usage_;
  std::unique_ptr<history::UsageDB> usage_db_;
  std::unique_ptr<history::DnsStatsDB> dns_stats_db_;
  std::unique_ptr<CloudLink> cloud_;
  std::unique_ptr<control::ControlServer> control_;
};

// Start-up, then the loop. Returns only by throwing.
void start_loop();

// The handler of `hourwarden service`: takes the single-instance lock first (a second service
// throws "Another Hourwarden service is already running (pid {pid})." before it touches
// anything, so the program exits 1), then cancels a pending shutdown, then start_loop. A failure is
// logged as "Service Error: {error}" and the handler returns (exit status 0); the shutdown hooks
// restore the resolver on the way out.
void cmd_service();

}  // namespace hw::service
