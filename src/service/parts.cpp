// The real machine's parts of the start-up.
#include <memory>

#include "dns/redirect/legacy_hosts.h"
#include "dns/redirect/redirect.h"
#include "enforcement/machine/ntp.h"
#include "enforcement/machine/power.h"
#include "enforcement/machine/warning.h"
#include "foundation/config.h"
#include "foundation/state.h"
#include "service/cloud_link.h"
#include "service/service.h"

namespace hw::service {

ServiceParts real_parts() {
  ServiceParts p;
  p.protect_config = [] { state::protect_file(config::config_path(), true); };
  p.cleanup_legacy_hosts = [] { dns::redirect::cleanup_legacy_hosts_block(); };
  p.load_early_config = [] { return enforcement::load_config(); };
  p.make_dns = [] { return std::make_unique<dns::DnsEnforcement>(); };
  p.install_shutdown_hooks = [](std::shared_ptr<dns::DnsEnforcement> d) {
    // The hooks run at exit, after every owner is gone: this reference is never released.
    static auto* keep = new std::shared_ptr<dns::DnsEnforcement>(d);
    dns::_install_shutdown_hooks(**keep);
  };
  p.restore_redirect = [] { dns::redirect::restore_dns_redirect(); };
  p.make_usage = [] { return std::make_unique<enforcement::UsageManager>(true); };
  p.make_usage_db = [] { return std::make_unique<history::UsageDB>(); };
  p.make_dns_stats_db = [] { return std::make_unique<history::DnsStatsDB>(); };
  p.protect_private = [](const std::filesystem::path& f) { state::protect_file(f, false); };
  p.make_cloud = [](Service& s) { return make_cloud_link(s); };
  p.make_control = [](Service& s) {
    control::ControlServerOptions options;
    options.starting = true;  // until the start-up is done
    options.handler.dns_armed = [&s] { return s.dns() && s.dns()->armed(); };
    return std::make_unique<control::ControlServer>([&s] { s._reload_config(); },
                                                    [&s](const std::string& kind) { s._on_cloud_link(kind); },
                                                    std::move(options));
  };
  p.run_loop = [](Service& s) {
    machine::WarningLauncher warning;
    machine::SystemPower power;
    enforcement::EnforcementLoop loop(enforcement::LoopDeps{
        .usage = *s.usage(),
        .events = *s.cloud(),
        .stats = *s.stats(),
        .history = *s.usage_db(),
        .domains = *s.dns_stats_db(),
        .warning = warning,
        .power = power,
        .on_config_changed = [&s] { s._reload_if_config_changed(); },
    });
    loop.run();
  };
  p.flush_dns_cache = [] { dns::redirect::flush_dns_cache(); };
  p.ntp_state = [] { return machine::ntp_state(); };
  return p;
}

}  // namespace hw::service
