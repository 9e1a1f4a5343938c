#pragma once
// The DNS layer's own log lines (fmt format strings).

namespace hw::dns::proxy_text {

inline constexpr const char* RELOADED = "DNS blocklist reloaded ({} patterns)";
inline constexpr const char* LISTENING = "DNS proxy listening on {}:{} (UDP+TCP)";
inline constexpr const char* START_FAILED = "DNS proxy failed to start: {}";
inline constexpr const char* UDP_HANDLER_FAILED = "DNS UDP handler failed: {}";
inline constexpr const char* TCP_HANDLER_FAILED = "DNS TCP handler failed: {}";
// Once per drain whose tally was full: {queries not counted}, {domain bound}.
inline constexpr const char* STATS_FULL =
    "DNS statistics: {} queries went uncounted since the last collection (tally full at {} domains)";
inline constexpr const char* BYPASS_SIGNALS_ON =
    "DNS bypass signals on: use-application-dns.net, mask.icloud.com and mask-h2.icloud.com answer NXDOMAIN";
// Once per entry and compiled list: the expression needed more steps than a query may spend.
inline constexpr const char* REGEX_LIMIT = "DNS blocklist pattern gave up at its match limit: {}";

}  // namespace hw::dns::proxy_text
