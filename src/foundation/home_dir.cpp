#include "foundation/home_dir.h"

#include <cstdlib>
#include <system_error>

#include "foundation/platform.h"

namespace hw {

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (current_platform() == Platform::Windows)
    if (const char* p = std::getenv("USERPROFILE"); p && *p) return p;
  if (auto account = _account_home(); !account.empty()) return account;
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

}  // namespace hw
