#pragma once
// The device API's decisions, free of any transport: the HTTP layer parses the body (refusing
// what is not a JSON object, too big or too deep, before calling in), passes the client address
// and the time, and writes the Reply it gets back. Also the owner-side rules that are about
// stored data rather than HTTP: user-code normalisation and the shape and caps of a command.
//
// Replies follow the machine's client exactly: pairing refusals are 400 with the RFC 8628 codes
// the client reads, and a 401 on a sync means only "this token is unknown or revoked", because
// the machine deletes its link for good on a 401. A StorageError from below is answered 503.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_server/storage/storage.h"

namespace hw::cloud_server {

// What the HTTP layer writes: the status, the JSON body, and Retry-After for a 429.
struct Reply {
  int status = 200;
  Json body = Json::object();
  std::optional<std::int64_t> retry_after;
};

// {"error": {"code": code, "message": message}} with that status.
Reply error_reply(int status, std::string_view code, std::string_view message);

namespace api_code {
inline constexpr const char* BAD_REQUEST = "bad_request";
inline constexpr const char* INVALID_TOKEN = "invalid_token";
inline constexpr const char* RATE_LIMITED = "rate_limited";
inline constexpr const char* UNAVAILABLE = "unavailable";
inline constexpr const char* INTERNAL_ERROR = "internal_error";
inline constexpr const char* NOT_FOUND = "not_found";
inline constexpr const char* CONFLICT = "conflict";
// RFC 8628 codes the machine's pairing poll reads.
inline constexpr const char* AUTHORIZATION_PENDING = "authorization_pending";
inline constexpr const char* ACCESS_DENIED = "access_denied";
inline constexpr const char* EXPIRED_TOKEN = "expired_token";
inline constexpr const char* INVALID_GRANT = "invalid_grant";
}  // namespace api_code

inline constexpr int PAIRING_TTL_SECONDS = 900;
inline constexpr int PAIRING_POLL_INTERVAL = 5;
inline constexpr int MAX_PENDING_PAIRINGS_PER_ADDRESS = 5;
inline constexpr size_t MAX_DEVICE_NAME = 100;
// The alphabet of user codes: consonants only, no vowels (no words), no look-alikes.
inline constexpr std::string_view USER_CODE_ALPHABET = "BCDFGHJKLMNPQRSTVWXZ";
inline constexpr size_t USER_CODE_LENGTH = 8;

struct DeviceApiSettings {
  // The server's public URL with its path prefix and no trailing "/" (e.g. "https://hw.example/hw").
  std::string public_url;
  int max_pending_per_address = MAX_PENDING_PAIRINGS_PER_ADDRESS;
  int pairing_ttl = PAIRING_TTL_SECONDS;
  // Where the server's log lines go (dropped items, storage failures); hw::notify when empty.
  std::function<void(std::string_view)> log;
  // Called after a sync was stored, with the device as it was before it (alerts compare the two).
  std::function<void(const Device& before, const SyncBatch& batch, std::int64_t now)> after_sync;
};

// POST /api/v1/pairings: {name, platform, agent_version}.
Reply pairings_start(Storage& storage, const Json& body, const std::string& address, std::int64_t now,
                     const DeviceApiSettings& settings);
// POST /api/v1/pairings/token: {device_code}.
Reply pairings_token(Storage& storage, const Json& body, std::int64_t now, const DeviceApiSettings& settings);
// POST /api/v1/sync with the bearer token taken from the Authorization header ("" when absent).
Reply sync(Storage& storage, std::string_view bearer_token, const Json& body, const std::string& address,
           std::int64_t now, const DeviceApiSettings& settings);

// --- owner-side rules --------------------------------------------------------------------------

// "bcdf-ghjk", "BCDFGHJK", " bcdfGHJK " -> "BCDFGHJK"; none unless it is 8 letters of the
// alphabet with at most one dash after the fourth.
std::optional<std::string> normalize_user_code(std::string_view text);
// "BCDFGHJK" -> "BCDF-GHJK".
std::string format_user_code(std::string_view code);

inline constexpr std::int64_t UNLOCK_DEFAULT_EXPIRES_IN = 86400;
inline constexpr std::int64_t UNLOCK_MAX_EXPIRES_IN = 7 * 86400;
inline constexpr std::int64_t SET_POLICY_MAX_AHEAD = 31 * 86400;
inline constexpr size_t MAX_POLICY_PAYLOAD_BYTES = 64 * 1024;
inline constexpr size_t MAX_SIGNED_SALT_CHARS = 128;

struct CommandCheck {
  std::optional<NewCommand> command;  // set when the request is acceptable
  std::string error;                  // otherwise why not (English, for the 400's message)
};

// Checks an owner's POST .../commands body and builds the command to queue: an unlock gets a
// fresh 128-bit nonce and expires_at = now + expires_in; a set_policy is kept exactly as sent
// after its shape and caps pass. `device_status` is the device's last reported status (its
// policy's DNS_BLOCKLIST is what additions are checked against); `public_url` names the host no
// addition may block.
CommandCheck check_owner_command(const Json& body, const Json& device_status, const std::string& public_url,
                                 std::int64_t now);

}  // namespace hw::cloud_server
