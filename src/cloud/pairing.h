#pragma once
// Pairing a machine with an account (the device authorization grant, with JSON bodies): the
// tray starts it, shows the user code and polls until the owner approves in the browser. Nothing
// here touches the service's files, so the unprivileged tray can call it; the token it finally
// returns is handed to the service at once.
#include <optional>
#include <string>

#include "cloud/http.h"
#include "foundation/config.h"

namespace hw::cloud {

inline constexpr const char* PAIRINGS_PATH = "/api/v1/pairings";
inline constexpr const char* PAIRING_TOKEN_PATH = "/api/v1/pairings/token";
inline constexpr const char* AUTHORIZATION_PENDING = "authorization_pending";

namespace pairing_text {
inline constexpr const char* REFUSED = "pairing refused: {}";
}  // namespace pairing_text

// The reply of /api/v1/pairings (device_code, user_code, verification_uri, and whatever else the
// service sends). Throws what `request` throws.
Json start_pairing(const std::string& name, const std::string& platform,
                   const std::optional<std::string>& agent_version,
                   const std::string& base_url = hw::config::constants().CLOUD_BASE_URL);

// None while the owner has not approved yet; the reply ({token, device: {id, name}}) once approved.
// Throws CloudError "pairing refused: {code}" when a 2xx reply carries another error code, and
// whatever `request` throws otherwise. Stateless and safe from any thread.
std::optional<Json> poll_pairing(const std::string& device_code,
                                 const std::string& base_url = hw::config::constants().CLOUD_BASE_URL);

}  // namespace hw::cloud
