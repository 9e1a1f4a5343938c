#pragma once
// The redirect's log lines and fixed names, in one place.
namespace hw::dns::redirect::text {

inline constexpr const char* REMNANTS = "dns_state remnants found; restoring before re-applying.";
inline constexpr const char* REDIRECTED = "System DNS redirected to {}";
inline constexpr const char* INSTALL_FAILED = "install_dns_redirect failed mid-way: {} \u2014 restoring";
inline constexpr const char* RESTORED = "System DNS restored";
inline constexpr const char* RESTORE_FAILED = "restore_dns_redirect: {}";
inline constexpr const char* LINK_UNKNOWN = "restore {}: original DNS unknown; reverted, reconnect if lookups fail";
inline constexpr const char* FLUSH_FAILED = "flush_dns_cache failed: {}";
inline constexpr const char* READ_SYSTEM_FAILED = "read_system_dns failed: {}";
inline constexpr const char* STATE_READ_FAILED = "Failed to read dns_state: {}";
inline constexpr const char* STATE_WRITE_FAILED = "Failed to write dns_state: {}";
inline constexpr const char* STATE_DELETE_FAILED = "Failed to delete dns_state: {}";
inline constexpr const char* HOSTS_CLEANED = "Removed legacy hosts-file DNS block";
inline constexpr const char* HOSTS_FAILED = "cleanup_legacy_hosts_block failed: {}";
inline constexpr const char* LINKS_FAILED = "Failed to enumerate links: {}";
inline constexpr const char* SERVICES_FAILED = "Failed to enumerate services: {}";
// Nothing on the machine could be pointed at the proxy: arming must not claim success.
inline constexpr const char* NOTHING_REDIRECTED = "no network interface could be pointed at {}";
// The resolver file was replaced by someone else (DHCP, NetworkManager) while we held it.
inline constexpr const char* RESOLV_CONF_REPLACED =
    "restore {}: rewritten by another program while DNS filtering was armed; left as it is";

// Windows
inline constexpr const char* ADAPTERS_FAILED = "Failed to enumerate adapters: {}";
inline constexpr const char* ADAPTER_READ_FAILED = "Failed to read DNS for {}: {}";
inline constexpr const char* ADAPTER_GATEWAY = "restore {}: original DNS unknown, using gateway {}";
inline constexpr const char* ADAPTER_DHCP = "restore {}: original DNS unknown, falling back to DHCP";

inline constexpr const char* HOSTS_BEGIN = "# BEGIN hourwarden-dns-block";
inline constexpr const char* HOSTS_END = "# END hourwarden-dns-block";

}  // namespace hw::dns::redirect::text
