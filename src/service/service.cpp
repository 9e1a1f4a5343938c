#include "service/service.h"

#include <fmt/format.h>

#include <stdexcept>

#include "enforcement/machine/ntp.h"
#include "enforcement/machine/power.h"
#include "foundation/atomic_file.h"
#include "foundation/config.h"
#include "foundation/instance_lock.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/state.h"
#include "foundation/version.h"
#include "service/policy.h"

namespace hw::service {

namespace fs = std::filesystem;

Service::Service(ServiceParts parts) : parts_(std::move(parts)) {}

Service::~Service() {
  // Threads that call back into the service go first.
  control_.reset();
  cloud_.reset();
}

void Service::start() {
  // 0. The control port first: held by the service from its first moment, no other program can
  // listen there while the clock is checked and take the password the tray sends. Until the end
  // of the start-up it answers `status` (starting) and nothing else.
  control_ = parts_.make_control(*this);
  control_->start();

  // 1-2. Before anything reads the rules or touches the resolver.
  parts_.protect_config();
  parts_.cleanup_legacy_hosts();

  // 3. A broken configuration costs the DNS filtering until the next reload, not the service.
  std::shared_ptr<const enforcement::UsageConfig> early;
  try {
    early = parts_.load_early_config();
  } catch (const std::exception& e) {
    notify(fmt::format(text::EARLY_CONFIG_FAILED, e.what()));
  }
  const Json early_cfg = early ? early->merged : Json::object();

  // 4. The hooks are in place before the resolver is first changed, so any exit from here on
  // gives the machine its resolvers back.
  dns_ = parts_.make_dns();
  parts_.install_shutdown_hooks(dns_);
  stats_ = std::make_unique<dns::EnforcementStatsSource>(*dns_);

  // 5. A redirect that a killed run left behind is undone before it is made again.
  parts_.restore_redirect();

  // 6. Filtering works from here on, also while the clock check below waits.
  dns_->apply(dns::DnsEnforcement::_blocklist_of(early_cfg), dns::DnsEnforcement::_stats_enabled(early_cfg));

  // 7. Blocks until the clock is verified.
  usage_ = parts_.make_usage();

  // 8-10. Only on a verified clock: the history, the cloud, then every control action.
  usage_db_ = parts_.make_usage_db();
  dns_stats_db_ = parts_.make_dns_stats_db();
  parts_.protect_private(dns_stats_db_->db_path());
  cloud_ = parts_.make_cloud(*this);
  cloud_->start();
  control_->set_ready();
}

void Service::run() { parts_.run_loop(*this); }

void Service::_reload_config() {
  try {
    std::lock_guard<std::mutex> lk(reload_mutex_);
    if (!usage_ || !dns_) throw std::runtime_error("the service is not started");
    usage_->reload_config();
    const Json cfg = usage_->config()->merged;
    dns_->apply(dns::DnsEnforcement::_blocklist_of(cfg), dns::DnsEnforcement::_stats_enabled(cfg));
    // Names cached before the change must not escape a new block.
    parts_.flush_dns_cache();
    notify(text::RELOADED);
  } catch (const std::exception& e) {
    notify(fmt::format(text::RELOAD_FAILED, e.what()));
  }
}

namespace {
// The rules of a merged configuration, without the keys the loop reads from the file itself.
Json rules_of(Json merged) {
  if (merged.is_object())
    for (const char* key : {"mode", "paused", config::ENFORCEMENT_STARTED}) merged.erase(key);
  return merged;
}
}  // namespace

void Service::_reload_if_config_changed() {
  if (!usage_) return;
  // A file caught half-written by an editor, or with a typing slip, is not a new set of rules:
  // reading it as the defaults would drop the blocklist. The rules in force stay until it parses.
  try {
    const fs::path path = config::config_path();
    std::error_code ec;
    if (fs::exists(path, ec)) {
      const Json parsed = json::parse(read_file(path));
      if (!parsed.is_object()) throw std::runtime_error("not a JSON object");
    }
    unreadable_logged_.clear();
  } catch (const std::exception& e) {
    if (unreadable_logged_ != e.what()) notify(fmt::format(text::CONFIG_UNREADABLE, e.what()));
    unreadable_logged_ = e.what();
    return;
  }
  const auto current = usage_->config();
  if (current && rules_of(current->merged) == rules_of(config::read_config(true))) return;
  _reload_config();
}

Json Service::_raw_policy() { return raw_policy(config::read_raw()); }

Json Service::_status() {
  Json s = Json::object();
  s["paused"] = state::get_paused();
  s["ntp_state"] = usage_ && usage_->is_ntp_synced_cache ? std::string(machine::NTP_SYNCED) : parts_.ntp_state();
  s["agent_version"] = APP_VERSION;
  s["policy"] = _raw_policy();
  return s;
}

void Service::_on_cloud_link(const std::string& kind) {
  if (cloud_) cloud_->enqueue(kind);
}

void start_loop() {
  Service service;
  service.start();
  service.run();
}

void cmd_service() {
  // Before anything else, the start-up's resolver rollback above all: a second service would undo
  // the running one's redirect and leave the machine unfiltered while the first believes it filters.
  const fs::path lock_path = paths::get_base_dir() / SERVICE_LOCK_FILE;
  const InstanceLock lock = acquire_instance_lock(lock_path);
  if (!lock.acquired) {
    if (!lock.error.empty()) throw std::runtime_error(fmt::format(text::LOCK_FAILED, lock_path.string(), lock.error));
    throw std::runtime_error(fmt::format(text::ALREADY_RUNNING, lock.holder_pid));
  }
  try {
    machine::cancel_shutdown();
    start_loop();
  } catch (const std::exception& e) {
    notify(fmt::format(text::SERVICE_ERROR, e.what()));
  }
}

}  // namespace hw::service
