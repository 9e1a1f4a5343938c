#include "dns/blocklist.h"

#include <fmt/format.h>

#include <variant>

#include "dns/patterns.h"
#include "dns/proxy_texts.h"
#include "foundation/log.h"

namespace hw::dns {

namespace {

constexpr std::string_view REGEX_PREFIX = "re:";

bool label_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool Blocklist::domain_matches(std::string_view name) const {
  if (domains_.empty()) return false;
  // Entries are stored lower-case; the expression they stand for ignores ASCII case.
  char buffer[256];
  std::string heap;
  std::string_view lowered = name;
  bool has_upper = false;
  for (char c : name) has_upper |= (c >= 'A' && c <= 'Z');
  if (has_upper) {
    char* out = buffer;
    if (name.size() > sizeof buffer) {
      heap.resize(name.size());
      out = heap.data();
    }
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lowered = std::string_view(out, name.size());
  }
  // Candidate suffixes start at the name's first character and after every dot that closes a
  // label of `a-z0-9-`; the first label that is empty or holds anything else ends the search,
  // because the prefix in front of a matching domain may only consist of such labels.
  size_t label_start = 0;
  if (domains_.find(lowered) != domains_.end()) return true;
  for (size_t i = 0; i < lowered.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(lowered[i]);
    if (c == '.') {
      if (i == label_start) return false;
      std::string_view suffix = lowered.substr(i + 1);
      if (domains_.find(suffix) != domains_.end()) return true;
      label_start = i + 1;
    } else if (!label_char(c)) {
      return false;
    }
  }
  return false;
}

bool Blocklist::regex_matches(std::string_view name) const {
  for (const auto& entry : regexes_) {
    Regex::Result r = entry->regex.match(name);
    if (r == Regex::Result::match) return true;
    if (r == Regex::Result::limit && !entry->complained.exchange(true)) {
      hw::notify(fmt::format(proxy_text::REGEX_LIMIT, entry->pattern));
    }
  }
  return false;
}

bool Blocklist::matches(std::string_view name) const {
  return domain_matches(name) || regex_matches(name);
}

BlocklistPtr _compile_entries(const std::vector<std::string>& texts) {
  auto list = std::make_shared<Blocklist>();
  for (const std::string& entry : texts) {
    if (!validate_pattern(std::string_view(entry)).first) continue;
    std::string stored = normalize_pattern(entry);
    if (stored.starts_with(REGEX_PREFIX)) {
      auto compiled = Regex::compile(std::string_view(stored).substr(REGEX_PREFIX.size()),
                                     /*caseless=*/true, /*anchored=*/true);
      auto* regex = std::get_if<Regex>(&compiled);
      if (regex == nullptr) continue;  // validated case-sensitively; cannot differ, but be safe
      list->regexes_.push_back(std::make_unique<Blocklist::RegexEntry>(stored, std::move(*regex)));
    } else {
      std::string_view domain = stored;
      if (domain.starts_with("*.")) domain.remove_prefix(2);
      list->domains_.emplace(domain);
    }
    ++list->count_;
  }
  return list;
}

BlocklistPtr _compile(const std::vector<std::string>& patterns) { return _compile_entries(patterns); }

std::vector<std::string> pattern_texts(const hw::json::Json& patterns) {
  std::vector<std::string> texts;
  if (patterns.is_array()) {
    for (const auto& p : patterns) {
      if (p.is_string()) texts.push_back(p.get<std::string>());
    }
  }
  return texts;
}

BlocklistPtr _compile(const hw::json::Json& patterns) { return _compile_entries(pattern_texts(patterns)); }

std::string _domain_expression(std::string_view domain) {
  std::string escaped;
  for (char c : domain) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) escaped += '\\';
    escaped += c;
  }
  return "^(?:[a-z0-9-]+\\.)*" + escaped + "\\z";
}

}  // namespace hw::dns
