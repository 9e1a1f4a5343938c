#include "dns/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace hw::dns {

namespace {

// One ovector pair is all a yes/no answer needs.
struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData() = default;
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

#ifndef _WIN32
// Match data is per thread.
pcre2_match_data* thread_match_data() {
  thread_local MatchData holder;
  return holder.data;
}
#endif

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

Regex::Regex(std::unique_ptr<Code> code) : code_(std::move(code)) {}
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::variant<Regex, std::string> Regex::compile(std::string_view expression, bool caseless,
                                                bool anchored) {
  // Names reach the matcher as ASCII plus U+FFFD, so UTF mode makes `.` see the replacement
  // character as one character; invalid UTF-8 in a subject simply never matches.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  if (anchored) options |= PCRE2_ANCHORED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()),
                                   expression.size(), options, &error, &offset, nullptr);
  if (code == nullptr) return error_text(error);
  auto owned = std::make_unique<Code>();
  owned->code = code;
  owned->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  owned->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(owned->context, REGEX_MATCH_LIMIT);
  pcre2_set_depth_limit(owned->context, REGEX_DEPTH_LIMIT);
  return Regex(std::move(owned));
}

bool Regex::combinable(std::string_view e) {
  for (size_t i = 0; i < e.size(); ++i) {
    char c = e[i];
    char next = i + 1 < e.size() ? e[i + 1] : '\0';
    if (c == '\\') {
      // Digits: back-references (or octal, which needs no care but is rare); g, k: references by
      // number or name; K: resets the match start; Q, E: quoting; G: anchor at the previous match.
      if ((next >= '0' && next <= '9') || next == 'g' || next == 'k' || next == 'K' || next == 'Q' ||
          next == 'E' || next == 'G') {
        return false;
      }
      ++i;  // whatever else is escaped stands for itself here
      continue;
    }
    if (c == '(' && next == '*') return false;  // (*VERB) and (*UTF)-style settings
    if (c == '(' && next == '?') {
      std::string_view rest = e.substr(i + 2);
      // Plain groups and look-around only; everything else that starts "(?" (named groups,
      // recursion, conditions, branch resets, option settings) keeps the entry on its own.
      if (!(rest.starts_with(":") || rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") ||
            rest.starts_with("<!"))) {
        return false;
      }
    }
  }
  return true;
}

Regex::Result Regex::match(std::string_view subject) const {
#ifdef _WIN32
  // No per-thread copy here: with MinGW a thread_local object's storage can be freed before its
  // destructor runs at thread exit (the two are separate pthread keys), which freed a garbage
  // pointer when a serving thread ended. A small allocation per match instead.
  MatchData own;
  pcre2_match_data* data = own.data;
#else
  pcre2_match_data* data = thread_match_data();
#endif
  if (data == nullptr) return Result::limit;
  auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // Straight into the JIT code when there is some: it skips the interpreter's setup per run, and
  // the expression was compiled to cope with invalid UTF-8 itself.
  int rc = code_->jit ? pcre2_jit_match(code_->code, bytes, subject.size(), 0, 0, data, code_->context)
                      : pcre2_match(code_->code, bytes, subject.size(), 0, 0, data, code_->context);
  if (rc >= 0) return Result::match;  // 0: matched, ovector too small for the groups
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return Result::no_match;
  return Result::limit;  // match/depth/heap limit or JIT stack exhausted
}

}  // namespace hw::dns
