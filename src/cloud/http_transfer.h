#pragma once
// The one HTTP exchange under cloud::request, one implementation per platform: Asio and OpenSSL on
// Linux and macOS (http_transfer_native_posix.cpp), libcurl with the system's own TLS (Schannel)
// on Windows (http_transfer_native_windows.cpp). Both follow the same rules, which http.h states.
#include <chrono>
#include <string>
#include <vector>

namespace hw::cloud::detail {

struct HttpReply {
  int status = 0;
  std::string body;
};

// POSTs `body` to `url` with the given header lines ("Name: value") and returns the final reply,
// whatever its status; redirects are never followed. `timeout` bounds the connection (name,
// connect and TLS handshake together) and every later wait for a byte in either direction.
// Throws CloudError (http_text::NETWORK) when the request could not be sent whole, and
// std::runtime_error (http_text::REPLY_LOST) when it was sent and the reply was lost.
HttpReply transfer(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                   std::chrono::seconds timeout);

}  // namespace hw::cloud::detail
