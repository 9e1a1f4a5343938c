#include "cloud/pairing.h"

#include <fmt/format.h>

namespace hw::cloud {

Json start_pairing(const std::string& name, const std::string& platform,
                   const std::optional<std::string>& agent_version, const std::string& base_url) {
  Json body = {{"name", name}, {"platform", platform}, {"agent_version", nullptr}};
  if (agent_version) body["agent_version"] = *agent_version;
  return request(base_url, PAIRINGS_PATH, body, std::nullopt);
}

std::optional<Json> poll_pairing(const std::string& device_code, const std::string& base_url) {
  Json reply;
  try {
    reply = request(base_url, PAIRING_TOKEN_PATH, Json{{"device_code", device_code}}, std::nullopt);
  } catch (const CloudError& e) {
    if (e.code == AUTHORIZATION_PENDING) return std::nullopt;
    throw;
  }
  // Some services answer the device grant's errors with a 2xx and an error object.
  Json err = json::member(reply, "error");
  if (err.is_object() && !err.empty()) {
    Json code = json::member(err, "code");
    std::string text = code.is_null() ? "unknown" : json::to_text(code);
    if (text == AUTHORIZATION_PENDING) return std::nullopt;
    throw CloudError(fmt::format(pairing_text::REFUSED, text), std::nullopt,
                     code.is_null() ? std::nullopt : std::optional<std::string>(text));
  }
  return reply;
}

}  // namespace hw::cloud
