#ifdef _WIN32
#include <windows.h>

#include <cstdlib>

#include "foundation/log_native.h"
#include "foundation/windows_error.h"

namespace hw::log_native {

namespace fs = std::filesystem;

namespace {

std::string error_text(DWORD code) {
  return "[WinError " + std::to_string(code) + "] " + windows_error_message(code);
}

}  // namespace

bool append(const fs::path& p, const std::string& data, std::string& err) {
  // Append-only access writes every line at the end, whoever else has the file open; sharing
  // delete lets another writer's rotation rename the file while this handle is open.
  HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = error_text(GetLastError()) + ": '" + p.string() + "'";
    return false;
  }
  const char* d = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    DWORD wrote = 0;
    DWORD chunk = static_cast<DWORD>(left > 0x40000000 ? 0x40000000 : left);
    if (!WriteFile(h, d, chunk, &wrote, nullptr)) {
      err = error_text(GetLastError());
      ok = false;
      break;
    }
    d += wrote;
    left -= wrote;
  }
  CloseHandle(h);
  return ok;
}

}  // namespace hw::log_native
#endif
