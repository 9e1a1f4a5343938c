#include "cloud/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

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

void global_init_once() {
  // curl_global_init is not safe to race with itself; every caller passes through here first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t collect(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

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

[[noreturn]] void throw_refused(long status, const std::string& raw) {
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
  int st = static_cast<int>(status);
  if (code) throw CloudError(fmt::format(http_text::HTTP_CODE, st, *code), st, code);
  throw CloudError(fmt::format(http_text::HTTP_BODY, st, first_chars(body, ERROR_BODY_CHARS)), st, std::nullopt);
}

// Whether a failed transfer got the whole request out before it failed. Until then the cloud
// service cannot have acted on it (a network error, safe to retry as such); after that, the
// reply was lost and the request may or may not have taken effect.
bool request_was_sent(CURL* h, CURLcode rc, size_t body_size) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return false;
    default:
      break;
  }
  long header_bytes = 0;
  curl_off_t body_bytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &header_bytes);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
  return header_bytes > 0 && body_bytes >= static_cast<curl_off_t>(body_size);
}

// Ends a transfer that has moved no byte, in either direction, for `limit`: the time-out applies
// to each wait (connecting, sending, waiting for and reading the reply), not to the whole
// exchange. libcurl's own low-speed limit averages over several seconds and so ends a stalled
// reply only some seconds late.
struct IdleWatch {
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  curl_off_t down = 0, up = 0;
  bool fired = false;
};

int watch_progress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* w = static_cast<IdleWatch*>(p);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != w->down || ulnow != w->up) {
    w->down = dlnow;
    w->up = ulnow;
    w->last = now;
    return 0;
  }
  if (now - w->last < w->limit) return 0;
  w->fired = true;
  return 1;
}

}  // namespace

Json request(const std::string& base_url, const std::string& path, const Json& payload,
             const std::optional<std::string>& token) {
  global_init_once();
  std::string url = join_url(base_url, path);
  if (!is_allowed_origin(url))
    throw CloudError(fmt::format(http_text::NON_TLS, url));

  json::DumpOptions opts;
  opts.ensure_ascii = false;
  const std::string body = json::dump(payload, opts);
  const long timeout = config::constants().HTTP_TIMEOUT_SEC;

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) throw CloudError(fmt::format(http_text::NETWORK, "cannot start a transfer"));
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (!longer) throw std::bad_alloc();
    (void)headers.release();  // the same list, now one item longer
    headers.reset(longer);
  };
  add("Content-Type: application/json");
  add("Accept: application/json");
  add("User-Agent: " + user_agent());
  if (token && !token->empty()) add("Authorization: Bearer " + *token);
  add("Expect:");  // no 100-continue round trip for larger sync bodies

  std::string reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The operating system's own certificate store where it has one apart from a CA file
  // (Windows); elsewhere the system bundle libcurl was built with.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  // A loopback test server is never reached through a proxy from the environment.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeout);
  IdleWatch idle{std::chrono::seconds(timeout)};
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &idle);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    std::string reason = idle.fired ? fmt::format("no data for {} seconds", timeout)
                         : errbuf[0]   ? std::string(errbuf)
                                       : std::string(curl_easy_strerror(rc));
    if (!request_was_sent(e, rc, body.size())) throw CloudError(fmt::format(http_text::NETWORK, reason));
    throw std::runtime_error(fmt::format(http_text::REPLY_LOST, reason));
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw_refused(status, reply);
  if (reply.empty()) return Json::object();
  if (!text::valid_utf8(reply)) throw std::runtime_error(fmt::format(http_text::NOT_JSON, "not UTF-8"));
  try {
    return json::parse(reply);
  } catch (const std::exception& ex) {
    throw std::runtime_error(fmt::format(http_text::NOT_JSON, ex.what()));
  }
}

}  // namespace hw::cloud
