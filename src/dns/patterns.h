#pragma once
// Blocklist entries: validation, stored form, compilation and the registrable domain of a name.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/json_text.h"

namespace hw::dns {

// (accepted, reason); the reason is empty when the entry is accepted. Takes any JSON value.
std::pair<bool, std::string> validate_pattern(const hw::json::Json& pattern);
std::pair<bool, std::string> validate_pattern(std::string_view pattern);
// Texts pick the text form (a JSON value could be made from them as well).
inline std::pair<bool, std::string> validate_pattern(const std::string& pattern) {
  return validate_pattern(std::string_view(pattern));
}
inline std::pair<bool, std::string> validate_pattern(const char* pattern) {
  return validate_pattern(std::string_view(pattern));
}

// The stored form of an entry that validated.
std::string normalize_pattern(std::string_view pattern);

// The domain a queried name is counted under (possibly empty).
std::string registrable_domain(std::string_view name);

// Whether the text (trimmed, lower-cased) is a domain of at least two valid labels.
bool _looks_like_domain(std::string_view text);

// Two-label public suffixes under which a registrable domain keeps three labels.
inline constexpr std::array<std::string_view, 29> _MULTI_LABEL_SUFFIXES = {
    "ac.jp",  "co.jp",  "go.jp",  "ne.jp",  "or.jp",                                //
    "ac.uk",  "co.uk",  "gov.uk", "me.uk",  "org.uk",                               //
    "com.au", "net.au", "org.au",                                                   //
    "co.id",  "co.il",  "co.in",  "co.kr",  "co.nz",  "co.th",  "co.za",            //
    "com.ar", "com.br", "com.cn", "com.hk", "com.mx", "com.pl", "com.sg", "com.tr", "com.tw",
};

// Refusal texts of validate_pattern.
namespace pattern_text {
inline constexpr std::string_view NOT_A_STRING = "not a string";
inline constexpr std::string_view EMPTY = "empty";
inline constexpr std::string_view BAD_REGEX_PREFIX = "bad regex: ";
inline constexpr std::string_view WILDCARD_NOT_LEADING = "wildcard must appear as leading '*.'";
inline constexpr std::string_view ONE_WILDCARD = "only one wildcard allowed";
inline constexpr std::string_view WILDCARD_DOMAIN = "domain after '*.' is not valid";
inline constexpr std::string_view NOT_A_DOMAIN = "not a valid domain";
inline constexpr std::string_view INNER_SPACE = "white space inside an entry is not allowed";
}  // namespace pattern_text

// Helpers shared by the pattern and blocklist code.
std::string_view _trim(std::string_view text);
std::string _ascii_lower(std::string_view text);

}  // namespace hw::dns
