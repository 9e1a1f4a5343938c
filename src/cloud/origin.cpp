#include "cloud/origin.h"

namespace hw::cloud {

bool is_allowed_origin(std::string_view url) {
  if (url.rfind("https://", 0) == 0) return true;
  constexpr std::string_view loopback = "http://127.0.0.1";
  if (url.rfind(loopback, 0) != 0) return false;
  if (url.size() == loopback.size()) return true;
  char next = url[loopback.size()];
  return next == ':' || next == '/';
}

}  // namespace hw::cloud
