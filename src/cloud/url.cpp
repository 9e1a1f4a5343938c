#include "cloud/url.h"

#include <charconv>

namespace hw::cloud {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Printable ASCII only: no space, no control byte, nothing above 0x7E, and no backslash, which
// some readers take for a "/" (so that "https://a.example\@b.example" names a.example to one
// reader and b.example to another).
bool printable(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '\\') return false;
  }
  return true;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A host name or IPv4 address: letters, digits, "-", "." and "_".
bool valid_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Inside brackets: hexadecimal digits, ":" and "." (an embedded IPv4 tail); a zone is refused.
bool valid_ipv6(std::string_view s) {
  if (s.size() < 2) return false;
  bool colon = false;
  for (char c : s) {
    if (c == ':') colon = true;
    else if (!is_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) && c != '.') return false;
  }
  return colon;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  if (scheme == "https") return std::uint16_t{443};
  if (scheme == "http") return std::uint16_t{80};
  return std::nullopt;
}

std::string Url::target() const {
  std::string t = path.empty() ? std::string("/") : path;
  if (has_query) t += "?" + query;
  return t;
}

std::optional<Url> parse_url(std::string_view text) {
  if (!printable(text)) return std::nullopt;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || !valid_scheme(text.substr(0, sep))) return std::nullopt;
  Url u;
  u.scheme = lowered(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);

  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    // Two "@" leave it to the reader which one ends the user part: refused.
    if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    u.userinfo = std::string(authority.substr(0, at));
    u.has_userinfo = true;
    authority = authority.substr(at + 1);
  }

  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = authority.substr(1, close - 1);
    if (!valid_ipv6(inside)) return std::nullopt;
    u.host = lowered(inside);
    u.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = authority.find(':');
    std::string_view name = authority.substr(0, colon);
    if (!valid_name(name)) return std::nullopt;
    u.host = lowered(name);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (has_port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || port_text.size() > 5 || ec != std::errc() || end != port_text.data() + port_text.size() ||
        value == 0 || value > 65535) {
      return std::nullopt;
    }
    u.port = static_cast<std::uint16_t>(value);
  }

  // What follows the authority: path, then "?query", then "#fragment" (dropped: never sent).
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (size_t q = tail.find('?'); q != std::string_view::npos) {
    u.query = std::string(tail.substr(q + 1));
    u.has_query = true;
    tail = tail.substr(0, q);
  }
  u.path = std::string(tail);
  return u;
}

}  // namespace hw::cloud
