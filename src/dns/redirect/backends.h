#pragma once
// The per-platform steps of the redirect. Each backend reads the machine through commands (or,
// without systemd-resolved, the resolver file), enters every interface into the record before
// changing it, and puts recorded interfaces back. Plain *_linux/_macos/_windows files: they build
// and are tested everywhere through a fake runner.
#include <functional>
#include <string>
#include <vector>

#include "dns/redirect/context.h"
#include "foundation/json_text.h"

namespace hw::dns::redirect {

using Json = hw::json::Json;
using Strings = std::vector<std::string>;
// Writes the record as it stands; throws when it cannot be written, so that nothing is changed
// on the machine without a record of it.
using SaveRecord = std::function<void(const Json&)>;

// ---- Linux, systemd-resolved (resolvectl_linux.cpp)
struct LinkSettings {
  Strings domains;
  std::string default_route;
};
Strings _linux_active_links(const RedirectContext& ctx);
Strings _linux_resolvectl_values(const RedirectContext& ctx, const std::string& verb, const std::string& link);
Strings _linux_read_dns(const RedirectContext& ctx, const std::string& link);
LinkSettings _linux_read_link_settings(const RedirectContext& ctx, const std::string& link);
void _linux_restore_link(const RedirectContext& ctx, const std::string& link, const Strings& servers,
                         const std::optional<LinkSettings>& settings, const std::string& primary);
// Whether systemd-resolved answers: "resolvectl status" starts and exits 0.
bool _linux_has_resolved(const RedirectContext& ctx);
// Fills `links` and `link_settings`; returns how many links were pointed at the primary.
int _linux_install(const RedirectContext& ctx, Json& record, const std::string& primary, const SaveRecord& save);
void _linux_restore(const RedirectContext& ctx, const Json& record);
Strings _linux_live_servers(const RedirectContext& ctx);

// ---- Linux without systemd-resolved: the resolver file (resolv_conf_linux.cpp)
std::string _base64_encode(std::string_view bytes);
std::string _base64_decode(std::string_view text);  // throws on malformed input
// "nameserver" addresses of a resolv.conf text, in order.
Strings _resolv_conf_servers(std::string_view text);
// The file that sends every lookup to `primary`.
std::string _resolv_conf_text(const std::string& primary);
int _resolv_conf_install(const RedirectContext& ctx, Json& record, const std::string& primary, const SaveRecord& save);
void _resolv_conf_restore(const RedirectContext& ctx, const Json& record);
Strings _resolv_conf_live_servers(const RedirectContext& ctx);
Strings _resolv_conf_recorded_servers(const Json& record);

// ---- macOS (networksetup_macos.cpp)
Strings _mac_active_services(const RedirectContext& ctx);
Strings _mac_read_dns(const RedirectContext& ctx, const std::string& service);
int _mac_install(const RedirectContext& ctx, Json& record, const std::string& primary, const SaveRecord& save);
void _mac_restore(const RedirectContext& ctx, const Json& record);
Strings _mac_live_servers(const RedirectContext& ctx);

// ---- Windows (netsh_windows.cpp)
struct WinSnapshot {
  bool dhcp = true;
  Strings servers;
  bool unknown = false;
};
struct WinIpConfig {
  bool dhcp_ip = true;
  std::string gateway;
};
struct DohEndpoint {
  const char* address;
  const char* label;
};
inline constexpr const char* _FIREWALL_RULE_PREFIX = "hourwarden-doh-block";
extern const DohEndpoint _DOH_ENDPOINTS[12];
std::string _firewall_rule_name(const DohEndpoint& e);
// Every IPv4 literal of a text, in order.
Strings _ipv4_literals(std::string_view text);
WinSnapshot parse_win_dnsservers(std::string_view text);
Strings _win_parse_adapters(std::string_view text);
WinIpConfig _win_parse_ip_config(std::string_view text);
Strings _win_adapters_with_ipv4(const RedirectContext& ctx);
WinSnapshot _win_read_dns(const RedirectContext& ctx, const std::string& adapter);
WinIpConfig _win_read_ip_config(const RedirectContext& ctx, const std::string& adapter);
void _win_set_dns_static(const RedirectContext& ctx, const std::string& adapter, const std::string& address);
void _win_restore_dns(const RedirectContext& ctx, const std::string& adapter, const WinSnapshot& snapshot);
// Adds the rules; `on_intent` is told each rule's name before it is added, so that a record can
// name it even if the process dies right after. Returns the names actually added.
Strings _win_add_firewall_rules(const RedirectContext& ctx,
                                const std::function<void(const Strings& pending)>& on_progress = {});
void _win_remove_firewall_rules(const RedirectContext& ctx, const Strings& names);
int _win_install(const RedirectContext& ctx, Json& record, const std::string& primary, const SaveRecord& save);
void _win_restore(const RedirectContext& ctx, const Json& record);
Strings _win_live_servers(const RedirectContext& ctx);

// Record helpers shared by the backends.
Strings _json_strings(const Json& v);

}  // namespace hw::dns::redirect
