#include "cloud/origin.h"

#include "cloud/url.h"

namespace hw::cloud {

namespace {
// The textual rule lets "http://127.0.0.1:80@example.org/" through (its host is example.org), so
// a plain-HTTP URL is also parsed the way the transfer will parse it and must name 127.0.0.1.
bool plain_http_host_is_loopback(std::string_view url) {
  if (url.rfind("http://", 0) != 0) return true;
  std::optional<Url> u = parse_url(url);
  return u && !u->ipv6 && u->host == "127.0.0.1";
}

bool textual_rule(std::string_view url) {
  if (url.rfind("https://", 0) == 0) return true;
  constexpr std::string_view loopback = "http://127.0.0.1";
  if (url.rfind(loopback, 0) != 0) return false;
  if (url.size() == loopback.size()) return true;
  char next = url[loopback.size()];
  return next == ':' || next == '/';
}
}  // namespace

bool is_allowed_origin(std::string_view url) { return textual_rule(url) && plain_http_host_is_loopback(url); }

}  // namespace hw::cloud
