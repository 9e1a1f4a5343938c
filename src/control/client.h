#pragma once
// The tray's side of the control channel. Kept free of everything in the service (it needs only
// the JSON writer and the port constant), because the tray links it.
#include <functional>
#include <optional>
#include <string>

#include "foundation/json_text.h"
#include "foundation/socket_table.h"

namespace hw::control {

using Json = hw::json::Json;

// Before the request line leaves, the program at the other end must be the service: the kernel's
// owner of the socket that takes our bytes is the service's account (root; LocalSystem on
// Windows). A look-alike listener gets nothing, and the reply is {"ok": false, "error": "the
// control port is held by another program (pid N)", "error_key": "control_port_held",
// "holder_pid": N} (the pid when the platform tells it), which the tray shows translated.
using ListenerCheck = std::function<net::ListenerVerdict(const net::Endpoint4& local, const net::Endpoint4& remote)>;

// Replaces the check (null: the platform's own, net::check_listener). For tests that play the
// service as another account, and the Windows build under Wine, where nothing runs as LocalSystem.
void set_listener_check(ListenerCheck check);

// Sends one request {action, password, payload} to CONTROL_HOST:CONTROL_PORT (or `port`) and
// returns the reply object as it came. Never fails: every failure becomes {"ok": false,
// "error": ...}. `timeout_s` bounds the connection attempt and each send and receive.
Json send_command(const std::string& action, const std::optional<std::string>& password = std::nullopt,
                  const std::optional<Json>& payload = std::nullopt, double timeout_s = 5.0,
                  std::optional<int> port = std::nullopt);

}  // namespace hw::control
