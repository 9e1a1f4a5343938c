#include "dns/blocklist.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <variant>

#include "dns/patterns.h"
#include "dns/proxy_texts.h"
#include "foundation/log.h"

namespace hw::dns {

namespace {

constexpr std::string_view REGEX_PREFIX = "re:";
constexpr size_t MAX_DOMAIN_LENGTH = 253;
constexpr size_t MAX_LABEL_LENGTH = 63;

bool label_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c >= 'A' && c <= 'Z');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// FNV-1a over the text read from its end, so that one pass over a name from the right yields the
// hash of every suffix on the way.
constexpr std::uint64_t HASH_SEED = 0xcbf29ce484222325ULL;
constexpr std::uint64_t HASH_PRIME = 0x100000001b3ULL;
std::uint64_t hash_step(std::uint64_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * HASH_PRIME;
}
std::uint64_t reverse_hash(std::string_view lowered) {
  std::uint64_t h = HASH_SEED;
  for (size_t i = lowered.size(); i-- > 0;) h = hash_step(h, lowered[i]);
  return h;
}
size_t slot_index(std::uint64_t h, size_t mask) {
  return static_cast<size_t>(((h ^ (h >> 29)) * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
}
std::uint16_t slot_tag(std::uint64_t h) { return static_cast<std::uint16_t>(h >> 48); }

// The lower-cased domain of a plain domain or `*.` entry of letters, digits, dots and hyphens that
// passes the domain rule, written to `out`; false when the entry needs the full rules (white space,
// other characters, anything invalid), which then decide. Spares the list of 100,000 entries a
// few allocations per entry.
bool plain_domain(std::string_view entry, std::string& out) {
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  if (entry.empty() || entry.size() > MAX_DOMAIN_LENGTH) return false;
  out.clear();
  size_t label_start = 0, labels = 1;
  for (size_t i = 0; i <= entry.size(); ++i) {
    if (i == entry.size() || entry[i] == '.') {
      size_t n = i - label_start;
      if (n == 0 || n > MAX_LABEL_LENGTH || entry[label_start] == '-' || entry[i - 1] == '-') return false;
      if (i < entry.size()) {
        ++labels;
        out += '.';
      }
      label_start = i + 1;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(entry[i]);
    if (!label_char(c)) return false;
    out += lower(entry[i]);
  }
  return labels >= 2;
}

// Whether the expression has a `|` outside every group (then nothing may be put in front of
// its rest without changing what it means). Unsure counts as yes.
bool top_level_alternation(std::string_view e) {
  int depth = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    char c = e[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      // A class: to its closing `]` (a `]` first stands for itself; POSIX names inside).
      size_t j = i + 1;
      if (j < e.size() && e[j] == '^') ++j;
      if (j < e.size() && e[j] == ']') ++j;
      for (; j < e.size() && e[j] != ']'; ++j) {
        if (e[j] == '\\') {
          ++j;
        } else if (e[j] == '[' && j + 1 < e.size() && e[j + 1] == ':') {
          size_t end = e.find(":]", j + 2);
          if (end == std::string_view::npos) return true;
          j = end + 1;
        }
      }
      if (j >= e.size()) return true;
      i = j;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return true;
    } else if (c == '|' && depth == 0) {
      return true;
    }
  }
  return depth != 0;
}

// Leading forms many entries share. Put in front of a group of the rests once, they are scanned
// once per name instead of once per entry: `.*a|.*b` and `.*(?:a|b)` match the same names.
constexpr std::string_view SHARED_LEADS[] = {"(?:[a-z0-9-]+\\.)*", "([a-z0-9-]+\\.)*", ".*"};

// The expressions, each anchored at the start, as one alternation that matches a name when one
// of them does.
std::string combined_expression(const std::vector<std::string_view>& expressions) {
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups;
  std::vector<std::string_view> alone;
  for (std::string_view e : expressions) {
    std::string_view lead;
    if (!top_level_alternation(e)) {
      std::string_view rest = e;
      // The start anchor says nothing more where every branch is anchored.
      if (rest.starts_with('^')) rest.remove_prefix(1);
      for (std::string_view l : SHARED_LEADS) {
        std::string_view after = rest.substr(std::min(rest.size(), l.size()));
        bool quantified = !after.empty() && (after[0] == '*' || after[0] == '+' || after[0] == '?' || after[0] == '{');
        if (rest.starts_with(l) && !quantified) {
          lead = l;
          e = after;
          break;
        }
      }
    }
    if (lead.empty()) {
      alone.push_back(e);
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == lead; });
    if (g == groups.end()) {
      groups.emplace_back(lead, std::vector<std::string_view>{});
      g = groups.end() - 1;
    }
    g->second.push_back(e);
  }
  std::string out;
  auto branch = [&out](std::string_view text) {
    if (!out.empty()) out += '|';
    out += "(?:";
    out += text;
    out += ')';
  };
  for (const auto& [lead, rests] : groups) {
    std::string inner(lead);
    inner += "(?:";
    for (size_t i = 0; i < rests.size(); ++i) {
      if (i) inner += '|';
      inner += "(?:";
      inner += rests[i];
      inner += ')';
    }
    inner += ')';
    branch(inner);
  }
  for (std::string_view e : alone) branch(e);
  return out;
}

}  // namespace

void Blocklist::_reserve_domains(size_t n) {
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;  // at most half full: short probe runs
  slots_.assign(capacity, Slot{});
}

bool Blocklist::_has_domain(std::string_view lowered, std::uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const std::uint16_t tag = slot_tag(hash);
  for (size_t i = slot_index(hash, mask);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.length == 0) return false;
    if (s.tag == tag && s.length == lowered.size() &&
        std::memcmp(text_.data() + s.offset, lowered.data(), lowered.size()) == 0) {
      return true;
    }
  }
}

void Blocklist::_add_domain(std::string_view lowered) {
  std::uint64_t hash = reverse_hash(lowered);
  if (_has_domain(lowered, hash)) return;
  const size_t mask = slots_.size() - 1;
  size_t i = slot_index(hash, mask);
  while (slots_[i].length != 0) i = (i + 1) & mask;
  slots_[i] = Slot{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint16_t>(lowered.size()),
                   slot_tag(hash)};
  text_.append(lowered);
  ++domain_count_;
}

bool Blocklist::domain_matches(std::string_view name) const {
  if (domain_count_ == 0 || name.empty()) return false;
  // Entries are stored lower-case; the expression they stand for ignores ASCII case.
  char buffer[256];
  std::string heap;
  char* lowered = buffer;
  if (name.size() > sizeof buffer) {
    heap.resize(name.size());
    lowered = heap.data();
  }
  // Candidate suffixes start at the name's first character and after every dot that closes a
  // label of `a-z0-9-`; the first label that is empty or holds anything else ends the search,
  // because the prefix in front of a matching domain may only consist of such labels.
  // Only a suffix no longer than a domain can match: at most 127 of them (two characters a label).
  std::uint16_t starts[128];
  size_t n_starts = 0;
  size_t label_start = 0;
  bool open = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = lower(name[i]);
    lowered[i] = c;
    if (!open) continue;
    if (c == '.') {
      if (i == label_start) {
        open = false;
        continue;
      }
      label_start = i + 1;
      size_t length = name.size() - label_start;
      if (length > 0 && length <= MAX_DOMAIN_LENGTH && n_starts < std::size(starts) && label_start <= 0xFFFF) {
        starts[n_starts++] = static_cast<std::uint16_t>(label_start);
      }
    } else if (!label_char(static_cast<unsigned char>(c))) {
      open = false;
    }
  }
  // The suffixes from the shortest to the whole name, each hash extending the previous one.
  std::uint64_t h = HASH_SEED;
  size_t at = name.size();
  for (size_t k = n_starts + 1; k-- > 0;) {
    size_t start = k == 0 ? 0 : starts[k - 1];
    for (; at > start; --at) h = hash_step(h, lowered[at - 1]);
    size_t length = name.size() - start;
    if (length <= MAX_DOMAIN_LENGTH && _has_domain(std::string_view(lowered + start, length), h)) return true;
  }
  return false;
}

bool Blocklist::regex_matches(std::string_view name) const {
  size_t from = 0;
  if (combined_) {
    Regex::Result r = combined_->match(name);
    if (r == Regex::Result::match) return true;
    // Past its bounds the combined run proves nothing: the entries run one by one, each with
    // bounds of its own and its own complaint.
    if (r == Regex::Result::no_match) from = first_single_;
  }
  for (size_t i = from; i < regexes_.size(); ++i) {
    const auto& entry = regexes_[i];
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
  list->_reserve_domains(texts.size());
  size_t text_bytes = 0;
  for (const std::string& entry : texts) text_bytes += entry.size();
  list->text_.reserve(text_bytes);
  std::string domain;
  std::vector<std::unique_ptr<Blocklist::RegexEntry>> combinable, single;
  for (const std::string& entry : texts) {
    if (plain_domain(entry, domain)) {
      list->_add_domain(domain);
      ++list->count_;
      continue;
    }
    if (!validate_pattern(std::string_view(entry)).first) continue;
    std::string stored = normalize_pattern(entry);
    if (stored.starts_with(REGEX_PREFIX)) {
      std::string_view expression = std::string_view(stored).substr(REGEX_PREFIX.size());
      auto compiled = Regex::compile(expression, /*caseless=*/true, /*anchored=*/true);
      auto* regex = std::get_if<Regex>(&compiled);
      if (regex == nullptr) continue;  // validated case-sensitively; cannot differ, but be safe
      bool joins = Regex::combinable(expression);
      auto made = std::make_unique<Blocklist::RegexEntry>(stored, std::move(*regex));
      (joins ? combinable : single).push_back(std::move(made));
    } else {
      std::string_view d = stored;
      if (d.starts_with("*.")) d.remove_prefix(2);
      list->_add_domain(d);
    }
    ++list->count_;
  }
  // One run instead of one per entry; worth it from two entries on.
  if (combinable.size() >= 2) {
    std::vector<std::string_view> expressions;
    for (const auto& e : combinable) expressions.push_back(std::string_view(e->pattern).substr(REGEX_PREFIX.size()));
    std::string joined = combined_expression(expressions);
    auto compiled = Regex::compile(joined, /*caseless=*/true, /*anchored=*/true);
    if (auto* regex = std::get_if<Regex>(&compiled)) list->combined_.emplace(std::move(*regex));
  }
  list->first_single_ = list->combined_ ? combinable.size() : 0;
  for (auto& e : combinable) list->regexes_.push_back(std::move(e));
  for (auto& e : single) list->regexes_.push_back(std::move(e));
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
