#pragma once
// The HTTP client both processes use to talk to the cloud service. It holds no secret and no
// state: the tray pairs through it unprivileged, the service's sync thread adds the device token
// it keeps itself. Every call is a POST of a JSON object, answered by a JSON object.
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/json_text.h"

namespace hw::cloud {

using Json = hw::json::Json;

namespace http_text {
inline constexpr const char* NO_SERVER = "no Hourwarden Cloud server address is set";
inline constexpr const char* NON_TLS = "refusing to use a non-TLS endpoint: {}";
inline constexpr const char* HTTP_CODE = "HTTP {}: {}";       // status, the service's error code
inline constexpr const char* HTTP_BODY = "HTTP {}: {}";       // status, first 200 characters of the body
inline constexpr const char* NETWORK = "network error: {}";   // could not connect or send
inline constexpr const char* REPLY_LOST = "no reply from the cloud service: {}";
inline constexpr const char* NOT_JSON = "the cloud service's reply is not JSON: {}";
}  // namespace http_text

// How many characters of a refused reply's body go into the message.
inline constexpr size_t ERROR_BODY_CHARS = 200;

// A refused or unreachable request: `status` is the HTTP status of a refused request (null before
// or outside HTTP), `code` the service's machine-readable error code from the reply body.
struct CloudError : std::runtime_error {
  CloudError(std::string message, std::optional<int> status = {}, std::optional<std::string> code = {});
  std::optional<int> status;
  std::optional<std::string> code;
};

// "Hourwarden/{APP_VERSION} ({system})", the system in lower case: windows, linux or darwin.
std::string user_agent();

// POSTs `payload` to base_url (trailing "/" removed) + path (an empty or blank base_url is
// refused with NO_SERVER before anything is sent), with "Authorization: Bearer {token}"
// when a non-empty token is given. Only https, or plain http on exactly 127.0.0.1, is used;
// certificates are checked against the system's trust store and redirects are never followed.
// Returns the reply object ({} for an empty 2xx body). Throws CloudError for a refused request
// or one that could not be sent, and std::runtime_error when the reply is lost after sending or
// a 2xx body is not JSON. Safe from any thread.
Json request(const std::string& base_url, const std::string& path, const Json& payload,
             const std::optional<std::string>& token);

}  // namespace hw::cloud
