#include "cloud/origin.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace hw::cloud {

namespace {
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The textual rule lets "http://127.0.0.1:80@example.org/" through (its host is example.org), so
// a plain-HTTP URL is also parsed the way the transfer will parse it and must name 127.0.0.1.
bool plain_http_host_is_loopback(std::string_view url) {
  if (url.rfind("http://", 0) != 0) return true;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  bool ok = std::string(host) == "127.0.0.1";
  curl_free(host);
  return ok;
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
