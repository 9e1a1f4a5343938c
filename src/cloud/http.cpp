#include "cloud/http.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "cloud/http_transfer.h"
#include "cloud/origin.h"
#include "foundation/config.h"
#include "foundation/platform.h"
#include "foundation/text.h"
#include "foundation/version.h"

namespace hw::cloud {

CloudError::CloudError(std::string message, std::optional<int> status_, std::optional<std::string> code_)
    : std::runtime_error(std::move(message)), status(status_), code(std::move(code_)) {}

std::string user_agent() {
  return fmt::format("Hourwarden/{} ({})", APP_VERSION, text::ascii_lower(platform_name(current_platform())));
}

namespace {

std::string join_url(const std::string& base_url, const std::string& path) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

// Undecodable bytes become U+FFFD, so that a refused reply's page can always be quoted.
std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    text::Utf8Char c = text::utf8_at(s, i);
    if (c.valid) out.append(s.substr(i, c.len));
    else text::append_utf8(out, text::REPLACEMENT_CHAR);
    i += c.len;
  }
  return out;
}

// The first `n` characters (not bytes) of valid UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += text::utf8_at(s, i).len;
  return s.substr(0, i);
}

[[noreturn]] void throw_refused(int status, const std::string& raw) {
  std::string body = decode_lossy(raw);
  std::optional<std::string> code;
  try {
    Json parsed = json::parse(body);
    if (parsed.is_object()) {
      Json err = json::member(parsed, "error");
      if (err.is_object()) {
        Json c = json::member(err, "code");
        if (!c.is_null() && json::truthy(c)) code = json::to_text(c);
      }
    }
  } catch (const std::exception&) {
    // Not JSON: the page itself says what went wrong.
  }
  if (code) throw CloudError(fmt::format(http_text::HTTP_CODE, status, *code), status, code);
  throw CloudError(fmt::format(http_text::HTTP_BODY, status, first_chars(body, ERROR_BODY_CHARS)), status,
                   std::nullopt);
}

}  // namespace

Json request(const std::string& base_url, const std::string& path, const Json& payload,
             const std::optional<std::string>& token) {
  if (text::trim(base_url).empty()) throw CloudError(http_text::NO_SERVER);
  std::string url = join_url(base_url, path);
  if (!is_allowed_origin(url)) throw CloudError(fmt::format(http_text::NON_TLS, url));

  json::DumpOptions opts;
  opts.ensure_ascii = false;
  const std::string body = json::dump(payload, opts);
  const std::chrono::seconds timeout(config::constants().HTTP_TIMEOUT_SEC);

  std::vector<std::string> headers = {"Content-Type: application/json", "Accept: application/json",
                                      "User-Agent: " + user_agent()};
  if (token && !token->empty()) headers.push_back("Authorization: Bearer " + *token);

  detail::HttpReply reply = detail::transfer(url, headers, body, timeout);
  if (reply.status < 200 || reply.status > 299) throw_refused(reply.status, reply.body);
  if (reply.body.empty()) return Json::object();
  if (!text::valid_utf8(reply.body)) throw std::runtime_error(fmt::format(http_text::NOT_JSON, "not UTF-8"));
  try {
    return json::parse(reply.body);
  } catch (const std::exception& ex) {
    throw std::runtime_error(fmt::format(http_text::NOT_JSON, ex.what()));
  }
}

}  // namespace hw::cloud
