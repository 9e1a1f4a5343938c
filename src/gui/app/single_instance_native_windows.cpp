// The single-instance guard on Windows: a named mutex in the logon session's namespace is the
// lock (named pipes let several servers listen under one name, so a successful listen proves
// nothing there), and the foreground right is handed to the running tray so that its window comes
// to the front instead of flashing in the task bar. Free of Qt: checked with a plain MinGW build.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <lmcons.h>

#include <exception>
#include <string>

#include "gui/app/single_instance_native.h"

namespace hw::gui::native {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Held until the process ends and never closed: the mutex is the lock while this tray lives.
HANDLE g_instance_mutex = nullptr;

}  // namespace

std::string login_name() {
  wchar_t buf[UNLEN + 1];
  DWORD len = UNLEN + 1;
  if (::GetUserNameW(buf, &len) && len > 0) return narrow(std::wstring(buf, len - 1));
  return "unknown";
}

MutexClaim take_instance_mutex(const std::string& name) {
  try {
    std::wstring wide = widen(name);
    ::SetLastError(0);
    HANDLE h = ::CreateMutexW(nullptr, FALSE, wide.c_str());
    DWORD err = ::GetLastError();  // read at once: any later call may overwrite it
    if (!h) return {MutexOutcome::NoHandle, err, {}};
    if (err == ERROR_ALREADY_EXISTS) {
      ::CloseHandle(h);
      return {MutexOutcome::AlreadyExists, err, {}};
    }
    g_instance_mutex = h;
    return {MutexOutcome::Owner, 0, {}};
  } catch (const std::exception& e) {
    return {MutexOutcome::Unavailable, 0, e.what()};
  }
}

bool peer_is_same_account(long long) { return true; }

bool allow_set_foreground(long long pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  return ::AllowSetForegroundWindow(static_cast<DWORD>(pid)) != FALSE;
}

}  // namespace hw::gui::native
#endif
