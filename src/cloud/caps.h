#pragma once
// Bounds on what a signed policy from the cloud service may do. A remote policy can tighten the
// rules, never leave the machine with less than an hour of use a day or a block window longer than
// 23 hours, never run a regular expression it brought along, and never cut the machine off from
// network time or from the cloud service itself. Local changes are not subject to these bounds.
// Also the bounded form in which the sync reports the local blocklist.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_text.h"

namespace hw::cloud {

using Json = hw::json::Json;

struct RemoteCaps {
  int MIN_DAILY_LIMIT_HOURS;
  int MAX_BLOCK_MINUTES;
};
inline constexpr RemoteCaps REMOTE_CAPS{.MIN_DAILY_LIMIT_HOURS = 1, .MAX_BLOCK_MINUTES = 1380};
inline constexpr int MINUTES_PER_DAY = 1440;
inline constexpr const char* REMOTE_BLOCKLIST_KEY = "DNS_BLOCKLIST_ADD";
inline constexpr int MAX_REMOTE_BLOCKLIST_ADD = 100;
inline constexpr int MAX_BLOCKLIST_TOTAL = 400;
inline constexpr int MAX_REPORTED_PATTERN = 120;
// Public time servers the clock check may need; no remote addition may cover them.
inline constexpr std::array<std::string_view, 5> NEVER_BLOCKED_HOSTS = {
    "time.apple.com", "time.windows.com", "time.google.com", "pool.ntp.org", "ntp.ubuntu.com"};

// "H:M" (the value taken as text) as a minute of the day, 0 to 1439; none for anything else.
std::optional<int> _minute_of_day(const Json& value);

// Minutes the window from start_at to end_at covers (wrapping past midnight; equal ends mean the
// whole day); none when either end is malformed.
std::optional<int> blocked_minutes(const Json& start_at, const Json& end_at);

// Whether both the "weekday" and the "weekend" profile of the policy are inside REMOTE_CAPS.
bool within_caps(const Json& policy);

// The DNS_BLOCKLIST_ADD member, or null when the policy has none (a null member counts as none).
Json remote_additions(const Json& policy);

// The never-blocked hosts, then the lower-case host name of base_url when it has one.
std::vector<std::string> protected_hosts(const std::optional<std::string>& base_url);

// Whether the additions may be merged into `existing`: 1 to 100 plain domain or "*." entries,
// at most MAX_BLOCKLIST_TOTAL entries afterwards, none of them blocking a protected host.
bool additions_within_caps(const Json& additions, const Json& existing, const std::vector<std::string>& protected_hosts);

// The existing entries (as text, unchanged and in order) followed by the normalised additions not
// already present in normalised form. Never removes anything.
Json merged_blocklist(const Json& existing, const Json& additions);

// The configuration's DNS_BLOCKLIST as the sync reports it: at most MAX_BLOCKLIST_TOTAL entries,
// each trimmed, lower-cased and cut to MAX_REPORTED_PATTERN characters; [] when it is not a list.
Json reported_blocklist(const Json& config);

}  // namespace hw::cloud
