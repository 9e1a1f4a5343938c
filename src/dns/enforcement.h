#pragma once
// DnsEnforcement holds the system resolver on the service's behalf for the life of the process:
// while the blocklist has entries a local proxy runs and the machine is pointed at it; when the
// list becomes empty the machine gets its own resolvers back and the proxy stops. Arming,
// disarming and the shutdown teardown are serialised here, whichever thread asks.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dns/proxy.h"
#include "dns/redirect/context.h"
#include "foundation/json_text.h"

namespace hw::dns {

namespace text {
inline constexpr const char* NOT_A_LIST = "DNS_BLOCKLIST is not a list ({}); ignoring";
inline constexpr const char* ARM_FAILED = "DNS enforcement failed to arm: {}";
inline constexpr const char* ARMED = "DNS enforcement armed ({} patterns)";
inline constexpr const char* RESTORE_FAILED = "restore_dns_redirect failed: {}";
inline constexpr const char* STOP_FAILED = "proxy.stop failed: {}";
inline constexpr const char* DISARMED = "DNS enforcement disarmed";
}  // namespace text

struct EnforcementOptions {
  redirect::RedirectContext redirect;           // the machine (real by default)
  std::optional<ProxyOptions> proxy;            // none: the configured host, port and cache
  // Fixed upstreams; none: HOURWARDEN_DNS_UPSTREAMS when set, else _pick_upstreams' choice.
  std::optional<std::vector<std::string>> upstreams;
};

class DnsEnforcement {
 public:
  // Unarmed; changes nothing on the machine.
  explicit DnsEnforcement(EnforcementOptions options = {});
  ~DnsEnforcement();
  DnsEnforcement(const DnsEnforcement&) = delete;
  DnsEnforcement& operator=(const DnsEnforcement&) = delete;

  // Brings the machine in line with a blocklist and the statistics switch. Never throws.
  void apply(const std::vector<std::string>& patterns, bool collect_stats = false);

  static std::vector<std::string> _blocklist_of(const json::Json& config);
  static bool _stats_enabled(const json::Json& config);
  std::vector<std::string> _pick_upstreams();

  // The running proxy while armed (for the statistics drain); null otherwise.
  std::shared_ptr<DnsProxy> proxy() const;
  bool armed() const;

  // The shutdown teardown: stops the proxy, then restores the resolver. Runs at most once;
  // a concurrent caller waits for the first run to finish. Applies after it do nothing.
  void _teardown();
  bool tearing_down() const { return teardown_started_.load(); }

  const EnforcementOptions& options() const { return options_; }

 private:
  void _arm(const std::vector<std::string>& patterns);
  void _disarm();
  void _set_proxy(std::shared_ptr<DnsProxy> p);

  EnforcementOptions options_;
  std::mutex mutex_;  // one apply or teardown at a time
  bool armed_ = false;
  mutable std::mutex proxy_mutex_;  // the pointer only: the loop's drain never waits for an apply
  std::shared_ptr<DnsProxy> proxy_;
  std::atomic<bool> teardown_started_{false};
  std::once_flag teardown_once_;
};

// Registers the teardown of `enforcement` for normal exit and for SIGTERM, SIGINT (and SIGBREAK
// on Windows): the signal handler only signals; an ordinary thread runs the teardown once and
// ends the process with status 0. Call once per process, before anything is armed; the owner
// must live until the process ends.
void _install_shutdown_hooks(DnsEnforcement& enforcement);

}  // namespace hw::dns
