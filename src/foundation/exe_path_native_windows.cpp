// The running executable's path on Windows.
#include <windows.h>

#include <string>

#include "foundation/paths.h"

namespace hw::paths {

fs::path executable_path() {
  // GetModuleFileNameW truncates silently when the buffer is short: grow until the answer fits
  // (long paths can exceed MAX_PATH).
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 8; ++i) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
  return {};
}

}  // namespace hw::paths
