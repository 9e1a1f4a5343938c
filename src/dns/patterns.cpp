#include "dns/patterns.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "dns/regex.h"
#include "foundation/text.h"

namespace hw::dns {

namespace {

constexpr std::string_view REGEX_PREFIX = "re:";
constexpr size_t MAX_DOMAIN_LENGTH = 253;
constexpr size_t MAX_LABEL_LENGTH = 63;

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > MAX_LABEL_LENGTH) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find(sep, start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string refusal(std::string_view reason) { return std::string(reason); }

}  // namespace

std::string_view _trim(std::string_view text) { return text::trim_unicode(text); }

std::string _ascii_lower(std::string_view text) { return text::ascii_lower(text); }

bool _looks_like_domain(std::string_view text) {
  std::string domain = _ascii_lower(_trim(text));
  if (domain.empty() || domain.size() > MAX_DOMAIN_LENGTH) return false;
  std::vector<std::string_view> labels = split(domain, '.');
  if (labels.size() < 2) return false;
  return std::all_of(labels.begin(), labels.end(), valid_label);
}

std::pair<bool, std::string> validate_pattern(const hw::json::Json& pattern) {
  if (!pattern.is_string()) return {false, refusal(pattern_text::NOT_A_STRING)};
  return validate_pattern(std::string_view(pattern.get_ref<const std::string&>()));
}

std::pair<bool, std::string> validate_pattern(std::string_view pattern) {
  std::string_view text = _trim(pattern);
  if (text.empty()) return {false, refusal(pattern_text::EMPTY)};
  if (text.starts_with(REGEX_PREFIX)) {
    auto compiled = Regex::compile(text.substr(REGEX_PREFIX.size()), /*caseless=*/false,
                                   /*anchored=*/true);
    if (auto* reason = std::get_if<std::string>(&compiled)) {
      return {false, std::string(pattern_text::BAD_REGEX_PREFIX) + *reason};
    }
    return {true, ""};
  }
  // Stored with its space, `*. example.com` would match no name at all while the user believes
  // it blocks something; no domain has a space in it, so say so.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text::space_at(text.substr(i)) != 0) return {false, refusal(pattern_text::INNER_SPACE)};
  }
  if (text.find('*') != std::string_view::npos) {
    if (!text.starts_with("*.")) return {false, refusal(pattern_text::WILDCARD_NOT_LEADING)};
    std::string_view rest = text.substr(2);
    if (rest.find('*') != std::string_view::npos) return {false, refusal(pattern_text::ONE_WILDCARD)};
    if (!_looks_like_domain(rest)) return {false, refusal(pattern_text::WILDCARD_DOMAIN)};
    return {true, ""};
  }
  if (!_looks_like_domain(text)) return {false, refusal(pattern_text::NOT_A_DOMAIN)};
  return {true, ""};
}

std::string normalize_pattern(std::string_view pattern) {
  std::string_view text = _trim(pattern);
  // An expression keeps its letter case: `\D` and `\d` mean different things.
  if (text.starts_with(REGEX_PREFIX)) return std::string(text);
  return _ascii_lower(text);
}

std::string registrable_domain(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string lowered = _ascii_lower(name);
  std::vector<std::string_view> labels;
  for (std::string_view label : split(lowered, '.')) {
    if (!label.empty()) labels.push_back(label);
  }
  auto join_last = [&](size_t n) {
    std::string out;
    for (size_t i = labels.size() - n; i < labels.size(); ++i) {
      if (!out.empty()) out += '.';
      out += labels[i];
    }
    return out;
  };
  if (labels.size() <= 2) return join_last(labels.size());
  std::string suffix = join_last(2);
  bool multi = std::find(_MULTI_LABEL_SUFFIXES.begin(), _MULTI_LABEL_SUFFIXES.end(), suffix) !=
               _MULTI_LABEL_SUFFIXES.end();
  return join_last(multi ? 3 : 2);
}

}  // namespace hw::dns
