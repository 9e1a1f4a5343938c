#pragma once
#include <string>

#include "foundation/json_text.h"

namespace hw::control {

using Json = hw::json::Json;

inline Json reply_ok() {
  Json r = Json::object();
  r["ok"] = true;
  return r;
}

inline Json reply_ok(Json data) {
  Json r = reply_ok();
  r["data"] = std::move(data);
  return r;
}

inline Json reply_error(const std::string& error) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = error;
  return r;
}

// One reply line: ASCII only (non-ASCII as \u escapes), ", " and ": ", a line feed at the end.
inline std::string reply_line(const Json& reply) { return hw::json::dump(reply) + "\n"; }

}  // namespace hw::control
