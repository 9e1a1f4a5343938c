#pragma once
// Small text rules every component shares: trimming, ASCII case, and reading UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace hw::text {

// `s` without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string trim(std::string_view s);

// `s` without white space at either end, where white space also means the Unicode spaces a pasted
// entry tends to carry (no-break space, the typographic spaces, the ideographic space, ...) and the
// ASCII separators 0x1C-0x1F. A view into `s`.
std::string_view trim_unicode(std::string_view s);

// The length in bytes of the white space character (by trim_unicode's rules) that starts `s`;
// 0 when `s` does not start with one.
std::size_t space_at(std::string_view s);

// `s` with A-Z turned into a-z; every other byte as it was (locale-independent).
std::string ascii_lower(std::string_view s);

// One UTF-8 sequence as read from a text: its code point and its length in bytes. A broken
// sequence (a stray continuation byte, a lead byte without its continuations, a cut-off end)
// reads as U+FFFD, one byte long, with `valid` false.
struct Utf8Char {
  unsigned cp = 0;
  std::size_t len = 1;
  bool valid = false;
};
inline constexpr unsigned REPLACEMENT_CHAR = 0xFFFD;

// The sequence that starts at s[i] (i < s.size()).
Utf8Char utf8_at(std::string_view s, std::size_t i);

// Whether every byte of `s` belongs to a well-formed sequence.
bool valid_utf8(std::string_view s);

// Appends the UTF-8 form of `cp` (up to U+10FFFF).
void append_utf8(std::string& out, unsigned cp);

}  // namespace hw::text
