#pragma once
// A small, strict reader of absolute URLs ("scheme://[user@]host[:port][/path][?query][#fragment]"),
// for the cloud origin's checks and the HTTP client. Strict on purpose: anything a browser would
// repair or guess at (spaces, control or non-ASCII bytes, a second "@", an empty or out-of-range
// port, percent signs in the host) is no URL here, so that every check and the connection see one
// and the same host.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hw::cloud {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, without the "@"; empty when none
  bool has_userinfo = false;
  std::string host;      // lower case; an IPv6 address without its brackets
  bool ipv6 = false;     // the host was written in brackets
  std::optional<std::uint16_t> port;
  std::string path;      // from the first "/" after the authority; empty when none
  std::string query;     // without the "?"
  bool has_query = false;

  // The port given, or the scheme's own (443 for https, 80 for http); none for other schemes.
  std::optional<std::uint16_t> effective_port() const;
  // The path and query as an HTTP request names them ("/" when the path is empty).
  std::string target() const;
};

// None when `text` is not an absolute URL with an authority in the strict form above.
std::optional<Url> parse_url(std::string_view text);

}  // namespace hw::cloud
