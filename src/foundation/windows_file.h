#pragma once
// What the atomic writer and the record writer share on Windows (Windows builds only): a handle
// that closes itself, a failure thrown with the system's error code, and the test hook's injected
// failures turned into Windows errors.
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "foundation/atomic_file.h"

namespace hw::windows_file {

[[noreturn]] inline void fail(const char* what, const std::filesystem::path& p, DWORD err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(static_cast<int>(err), std::system_category()));
}

// The hook speaks errno; a failure it injects is reported as a Windows error of the same kind.
inline DWORD injected(FileStep s, const std::filesystem::path& p) {
  int e = atomic_detail::step(s, p);
  return e == 0 ? 0 : atomic_detail::windows_error_of(e);
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  bool close() {
    if (!valid()) return true;
    const BOOL ok = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE h_;
};

}  // namespace hw::windows_file
