#pragma once
// The tray's side of the control channel. Kept free of everything in the service (it needs only
// the JSON writer and the port constant), because the tray links it.
#include <optional>
#include <string>

#include "foundation/json_text.h"

namespace hw::control {

using Json = hw::json::Json;

// Sends one request {action, password, payload} to CONTROL_HOST:CONTROL_PORT (or `port`) and
// returns the reply object as it came. Never fails: every failure becomes {"ok": false,
// "error": ...}. `timeout_s` bounds the connection attempt and each send and receive.
Json send_command(const std::string& action, const std::optional<std::string>& password = std::nullopt,
                  const std::optional<Json>& payload = std::nullopt, double timeout_s = 5.0,
                  std::optional<int> port = std::nullopt);

}  // namespace hw::control
