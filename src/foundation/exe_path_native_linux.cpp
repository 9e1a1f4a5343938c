// The running executable's path on Linux.
#include "foundation/paths.h"

namespace hw::paths {

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

}  // namespace hw::paths
