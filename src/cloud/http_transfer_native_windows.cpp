// The cloud client's exchange on Windows: libcurl with the system's own TLS (Schannel) and
// certificate store.
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "cloud/http.h"
#include "cloud/http_transfer.h"

namespace hw::cloud::detail {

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

HttpReply transfer(const std::string& url, const std::vector<std::string>& header_lines, const std::string& body,
                   std::chrono::seconds timeout_s) {
  global_init_once();
  const long timeout = static_cast<long>(timeout_s.count());
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) throw CloudError(fmt::format(http_text::NETWORK, "cannot start a transfer"));
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (!longer) throw std::bad_alloc();
    (void)headers.release();  // the same list, now one item longer
    headers.reset(longer);
  };
  for (const std::string& line : header_lines) add(line);
  add("Expect:");  // no 100-continue round trip for larger sync bodies

  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The operating system's own certificate store.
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
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply.body);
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
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace hw::cloud::detail
