// The running executable's path on macOS, which has no /proc: the loader knows it.
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "foundation/paths.h"

namespace hw::paths {

fs::path executable_path() {
  uint32_t size = 1024;
  std::vector<char> buf(size);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.resize(size);  // `size` now holds the length needed
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  }
  // The loader may answer with a path through symbolic links or "..": the install directory is
  // where the file really is.
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(buf.data()), ec);
  return ec ? fs::path(buf.data()) : real;
}

}  // namespace hw::paths
