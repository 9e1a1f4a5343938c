#pragma once
// The compiled blocklist: what the proxy matches every queried name against.
//
// Domain and wildcard entries block the domain and every name made of whole labels of
// `a-z0-9-` in front of it, i.e. exactly what the expression
//   ^([a-z0-9-]+\.)*<escaped domain>\z   (caseless)
// accepts. Instead of one expression run per entry they sit in a hash set and a name costs one
// probe per label boundary. `re:` entries keep one PCRE2 run each.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dns/regex.h"
#include "foundation/json_text.h"

namespace hw::dns {

class Blocklist {
 public:
  // One `re:` entry with its once-only complaint about hitting the match bounds.
  struct RegexEntry {
    std::string pattern;  // the stored form, for the log line
    Regex regex;
    mutable std::atomic<bool> complained{false};
    RegexEntry(std::string p, Regex r) : pattern(std::move(p)), regex(std::move(r)) {}
  };

  Blocklist() = default;
  Blocklist(const Blocklist&) = delete;
  Blocklist& operator=(const Blocklist&) = delete;

  // Number of matchers: one per valid entry, duplicates included.
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Whether any entry blocks the name. Safe to call from many threads at once.
  bool matches(std::string_view name) const;
  bool domain_matches(std::string_view name) const;
  bool regex_matches(std::string_view name) const;

 private:
  friend std::shared_ptr<const Blocklist> _compile_entries(const std::vector<std::string>&);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> domains_;
  std::vector<std::unique_ptr<RegexEntry>> regexes_;
  size_t count_ = 0;
};

using BlocklistPtr = std::shared_ptr<const Blocklist>;

// Compiles entries in order; entries that do not validate (non-texts included) are left out.
BlocklistPtr _compile(const hw::json::Json& patterns);
BlocklistPtr _compile(const std::vector<std::string>& patterns);
BlocklistPtr _compile_entries(const std::vector<std::string>& texts);

// The texts of a JSON blocklist (an array), in order; anything else is left out, as _compile would.
std::vector<std::string> pattern_texts(const hw::json::Json& patterns);

// The expression a domain or wildcard entry stands for (the domain without its `*.`).
std::string _domain_expression(std::string_view domain);

}  // namespace hw::dns
