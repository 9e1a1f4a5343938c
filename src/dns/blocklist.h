#pragma once
// The compiled blocklist: what the proxy matches every queried name against.
//
// Domain and wildcard entries block the domain and every name made of whole labels of
// `a-z0-9-` in front of it, i.e. exactly what the expression
//   ^([a-z0-9-]+\.)*<escaped domain>\z   (caseless)
// accepts. Instead of one expression run per entry they sit in one flat hash table (the domains
// side by side in one block of text, the table holding offsets), and a name costs one probe per
// label boundary, its suffix hashes taken in one pass from the end. `re:` entries are run as one
// combined expression where that means the same; an entry that cannot be combined, or a combined
// run that reaches its bounds, runs entry by entry as before.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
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
  // Distinct domains held (domain and wildcard entries).
  size_t domain_count() const { return domain_count_; }
  bool empty() const { return count_ == 0; }
  // Whether `re:` entries run as one combined expression (when two or more can).
  bool combined() const { return combined_.has_value(); }

  // Whether any entry blocks the name. Safe to call from many threads at once.
  bool matches(std::string_view name) const;
  bool domain_matches(std::string_view name) const;
  bool regex_matches(std::string_view name) const;

 private:
  friend std::shared_ptr<const Blocklist> _compile_entries(const std::vector<std::string>&);

  // One slot of the open-addressing table: where the domain sits in `text_`, and the high bits
  // of its hash so that most mismatches are settled without touching the text.
  struct Slot {
    std::uint32_t offset = 0;
    std::uint16_t length = 0;  // 0: empty slot
    std::uint16_t tag = 0;
  };
  void _reserve_domains(size_t n);
  void _add_domain(std::string_view lowered);
  bool _has_domain(std::string_view lowered, std::uint64_t hash) const;

  std::string text_;
  std::vector<Slot> slots_;
  size_t domain_count_ = 0;
  std::vector<std::unique_ptr<RegexEntry>> regexes_;
  // The entries that can be combined, as one expression; entries of regexes_ from
  // `first_single_` on are run one by one after it.
  std::optional<Regex> combined_;
  size_t first_single_ = 0;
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
