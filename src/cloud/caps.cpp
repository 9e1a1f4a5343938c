#include "cloud/caps.h"

#include <memory>
#include <unordered_set>

#include "cloud/numbers.h"
#include "cloud/url.h"
#include "dns/blocklist.h"
#include "dns/patterns.h"
#include "foundation/limits.h"
#include "foundation/text.h"

namespace hw::cloud {

namespace {

constexpr std::string_view REGEX_PREFIX = "re:";

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : hw::json::to_text(v); }

// Hours or minutes read the way a person writes them ("7", " 07", "+7"); none for anything else.
std::optional<long long> part_number(std::string_view part) {
  return whole_number(Json(std::string(part)));
}

bool profile_within_caps(const Json& profile) {
  if (!profile.is_object()) return false;

  const Json limit = hw::json::member(profile, "DAILY_LIMIT_HOURS");
  // A JSON integer only: 2.0 is written as a fraction and a boolean is no number of hours. At
  // least the minimum, and no upper bound (a day or more is never reached) but the one of the
  // type the counter computes with: 2^64 - 1 hours must not come back as -1.
  const std::optional<long long> hours = limits::fitting_integer(limit);
  if (!hours || *hours < REMOTE_CAPS.MIN_DAILY_LIMIT_HOURS || *hours > limits::LIMIT_HOURS_COMPUTABLE_MAX) return false;

  const Json pomodoro = hw::json::member(profile, "POMODORO_START");
  if (!pomodoro.is_null()) {
    if (!pomodoro.is_number_integer()) return false;
    if (pomodoro.is_number_unsigned()) {
      if (pomodoro.get<unsigned long long>() > 59) return false;
    } else {
      long long p = pomodoro.get<long long>();
      if (p < 0 || p > 59) return false;
    }
  }

  auto it_start = profile.find("BLOCK_START");
  auto it_end = profile.find("BLOCK_END");
  if (it_start == profile.end() || it_end == profile.end()) return false;
  auto minutes = blocked_minutes(*it_start, *it_end);
  return minutes && *minutes <= REMOTE_CAPS.MAX_BLOCK_MINUTES;
}

// The host of a URL in lower case, without port, user information or IPv6 brackets.
std::optional<std::string> url_host(const std::string& url) {
  std::optional<Url> u = parse_url(url);
  if (!u || u->host.empty()) return std::nullopt;
  return u->host;
}

// The first `limit` characters (not bytes) of a UTF-8 text.
std::string cut_characters(const std::string& s, size_t limit) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < limit) {
    i += text::utf8_at(s, i).len;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

std::optional<int> _minute_of_day(const Json& value) {
  const std::string text = as_text(value);
  const size_t colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
  auto hours = part_number(std::string_view(text).substr(0, colon));
  auto minutes = part_number(std::string_view(text).substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  if (*hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) return std::nullopt;
  return static_cast<int>(*hours * 60 + *minutes);
}

std::optional<int> blocked_minutes(const Json& start_at, const Json& end_at) {
  auto start = _minute_of_day(start_at);
  auto end = _minute_of_day(end_at);
  if (!start || !end) return std::nullopt;
  if (*end > *start) return *end - *start;
  return MINUTES_PER_DAY - *start + *end;
}

bool within_caps(const Json& policy) {
  for (const char* name : {"weekday", "weekend"}) {
    if (!profile_within_caps(hw::json::member(policy, name))) return false;
  }
  return true;
}

Json remote_additions(const Json& policy) { return hw::json::member(policy, REMOTE_BLOCKLIST_KEY); }

std::vector<std::string> protected_hosts(const std::optional<std::string>& base_url) {
  std::vector<std::string> hosts(NEVER_BLOCKED_HOSTS.begin(), NEVER_BLOCKED_HOSTS.end());
  if (base_url) {
    if (auto host = url_host(*base_url)) hosts.push_back(*host);
  }
  return hosts;
}

bool additions_within_caps(const Json& additions, const Json& existing,
                           const std::vector<std::string>& protected_hosts) {
  if (!additions.is_array() || additions.empty() || additions.size() > MAX_REMOTE_BLOCKLIST_ADD) return false;
  std::vector<std::string> texts;
  texts.reserve(additions.size());
  for (const Json& entry : additions) {
    if (!entry.is_string()) return false;
    const std::string& text = entry.get_ref<const std::string&>();
    // Whatever the local rules allow, an expression from the network is never run here.
    if (dns::_trim(text).starts_with(REGEX_PREFIX)) return false;
    if (!dns::validate_pattern(text).first) return false;
    texts.push_back(text);
  }
  if (merged_blocklist(existing, additions).size() > static_cast<size_t>(MAX_BLOCKLIST_TOTAL)) return false;
  const dns::BlocklistPtr compiled = dns::_compile(texts);
  for (const std::string& host : protected_hosts) {
    if (compiled->matches(host)) return false;
  }
  return true;
}

Json merged_blocklist(const Json& existing, const Json& additions) {
  Json merged = Json::array();
  std::unordered_set<std::string> present;
  if (existing.is_array()) {
    for (const Json& entry : existing) {
      std::string text = as_text(entry);
      present.insert(dns::normalize_pattern(text));
      merged.push_back(std::move(text));
    }
  }
  if (additions.is_array()) {
    for (const Json& entry : additions) {
      std::string normalized = dns::normalize_pattern(as_text(entry));
      if (present.insert(normalized).second) merged.push_back(std::move(normalized));
    }
  }
  return merged;
}

Json reported_blocklist(const Json& config) {
  Json out = Json::array();
  const Json list = hw::json::member(config, "DNS_BLOCKLIST");
  if (!list.is_array()) return out;
  for (const Json& entry : list) {
    if (out.size() >= static_cast<size_t>(MAX_BLOCKLIST_TOTAL)) break;
    std::string text = text::ascii_lower(text::trim_unicode(as_text(entry)));
    out.push_back(cut_characters(text, MAX_REPORTED_PATTERN));
  }
  return out;
}

}  // namespace hw::cloud
