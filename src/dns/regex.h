#pragma once
// A compiled `re:` expression on PCRE2: anchored at the start of the name, JIT-compiled when the
// platform allows it, and bounded so that a pathological expression cannot stall a query.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace hw::dns {

// Bounds of one match run. A run that reaches one of them counts as no match.
inline constexpr unsigned REGEX_MATCH_LIMIT = 100000;
inline constexpr unsigned REGEX_DEPTH_LIMIT = 2000;

class Regex {
 public:
  enum class Result { match, no_match, limit };

  // The compiled expression, or the engine's own description of why it does not compile.
  static std::variant<Regex, std::string> compile(std::string_view expression, bool caseless,
                                                  bool anchored);

  // Whether the expression means the same as one branch `(?:expression)` of an alternation with
  // others: nothing that refers to groups by number or to the whole pattern (back-references,
  // recursion, conditions), no backtracking verbs, no quoting that could swallow the branch's
  // end. Errs on the side of no.
  static bool combinable(std::string_view expression);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Safe to call from many threads at once.
  Result match(std::string_view subject) const;

 private:
  struct Code;
  explicit Regex(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

}  // namespace hw::dns
