#include "service/reported_blocklist.h"

#include <algorithm>
#include <cctype>

#include "foundation/text.h"

namespace hw::service {

namespace {
// The most entries, and the longest entry, a report carries.
constexpr size_t kMaxEntries = 400;
constexpr size_t kMaxEntryChars = 120;

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return s.substr(0, i);
}
}  // namespace

hw::json::Json reported_blocklist(const hw::json::Json& config) {
  hw::json::Json out = hw::json::Json::array();
  if (!config.is_object() || !config.contains("DNS_BLOCKLIST") || !config.at("DNS_BLOCKLIST").is_array()) return out;
  for (const auto& e : config.at("DNS_BLOCKLIST")) {
    if (out.size() == kMaxEntries) break;
    std::string t = text::trim(hw::json::to_text(e));
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.push_back(first_chars(t, kMaxEntryChars));
  }
  return out;
}

}  // namespace hw::service
