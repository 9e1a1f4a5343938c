#pragma once
// Entry of the control-request fuzz target. Header-only so that the libFuzzer executable and the
// corpus replay in the unit tests run exactly the same code.
//
// Input: the first byte picks the password state (none, "pw" set, a damaged auth.json); the rest
// is one request line as a client would send it. The reply must be one ASCII line holding a JSON
// object with a boolean "ok", and no request may pass the password line without the password.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "control/request_handler.h"
#include "foundation/json_text.h"

namespace hw::fuzz {

inline std::function<void(const char*)>& control_failure_hook() {
  static std::function<void(const char*)> hook = [](const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  };
  return hook;
}

#define HW_CONTROL_CHECK(cond)                                        \
  do {                                                                \
    if (!(cond)) ::hw::fuzz::control_failure_hook()(#cond);           \
  } while (0)

// PBKDF2 of "pw" with salt 00 and one round: a record the fuzzer's requests can match.
inline constexpr const char* FUZZ_AUTH_RECORD =
    "{\"salt\": \"00\", \"hash\": \"374a1788c7ee76cbf40901b3376ef74d96558eb77abb0b41c30372d3bc9009b8\", "
    "\"iterations\": 1}";

inline void control_entry(const std::filesystem::path& install, const std::uint8_t* data, size_t size) {
  using hw::json::Json;
  if (size == 0) return;
  const int state = data[0] % 3;  // 0: no password, 1: "pw" set, 2: damaged record
  const std::filesystem::path auth = install / "auth.json";
  std::error_code ec;
  std::filesystem::remove(auth, ec);
  if (state != 0) std::ofstream(auth) << (state == 1 ? FUZZ_AUTH_RECORD : "{\"salt\": ");
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);

  control::HandlerOptions options;
  options.failure_delay = std::chrono::milliseconds(0);
  control::RequestHandler handler({}, {}, options);
  std::optional<std::string> reply = handler.handle_line(line);
  if (!reply) return;  // the connection would end without a reply

  HW_CONTROL_CHECK(!reply->empty() && reply->back() == '\n');
  HW_CONTROL_CHECK(reply->find('\n') == reply->size() - 1);
  for (char c : *reply) HW_CONTROL_CHECK(static_cast<unsigned char>(c) < 0x80);
  Json r = hw::json::parse(*reply);
  HW_CONTROL_CHECK(r.is_object() && r.contains("ok") && r["ok"].is_boolean());
  const bool ok = r["ok"].get<bool>();
  if (!ok) HW_CONTROL_CHECK(r.contains("error") && r["error"].is_string());

  Json request;
  try {
    request = hw::json::parse(line);
  } catch (...) {
    HW_CONTROL_CHECK(!ok);
    return;
  }
  if (!ok || control::RequestHandler::is_open_action(request)) return;
  // A gated success: the password was right, or it was the first-password bootstrap.
  const Json action = request.value("action", Json());
  const Json password = request.value("password", Json());
  if (state == 0) HW_CONTROL_CHECK(action == "set_password");
  if (state == 1) HW_CONTROL_CHECK(password == "pw");
  if (state == 2) HW_CONTROL_CHECK(false);  // a damaged record lets nothing through
}

}  // namespace hw::fuzz
