#include <windows.h>

#include <cstdlib>
#include <string>

#include "foundation/instance_lock.h"
#include "foundation/windows_error.h"

namespace hw {

InstanceLock acquire_instance_lock(const std::filesystem::path& path) {
  InstanceLock out;
  // Opened for writing without write sharing: a second writer fails with a sharing violation for as
  // long as this handle is open, and Windows closes it however the process ends. Readers may share,
  // so a second start can read the holder's id.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // not inherited by child processes
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err != ERROR_SHARING_VIOLATION) {
      out.error = windows_error_message(err);
      if (out.error.empty()) out.error = "error " + std::to_string(err);
      return out;
    }
    HANDLE r = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (r != INVALID_HANDLE_VALUE) {
      char buf[32] = {};
      DWORD n = 0;
      if (ReadFile(r, buf, sizeof buf - 1, &n, nullptr) && n > 0) out.holder_pid = std::strtol(buf, nullptr, 10);
      CloseHandle(r);
    }
    return out;
  }
  const std::string pid = std::to_string(static_cast<long>(GetCurrentProcessId())) + "\r\n";
  DWORD written = 0;
  SetEndOfFile(h);
  WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  FlushFileBuffers(h);
  out.acquired = true;
  // The handle stays open until the process ends: that is the lock.
  return out;
}

}  // namespace hw
