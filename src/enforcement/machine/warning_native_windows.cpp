// Starting the warning in the console user's session on Windows. The service runs as SYSTEM in
// session 0, which has no visible desktop, so it borrows the console user's token and starts
// the process on that user's interactive desktop with the user's own environment.
#ifdef _WIN32
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

#include "enforcement/machine/warning_windows.h"
#include "foundation/windows_error.h"

namespace hw::machine {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string error_text(DWORD code) { return windows_error_message(code); }

ConsoleLaunch failure(DWORD code, const char* step) {
  return {nullptr, code, std::string(step) + ": " + error_text(code)};
}

// A process handle the loop polls to see whether the warning has ended.
class WindowsChild : public proc::Child {
 public:
  explicit WindowsChild(HANDLE h) : h_(h) {}
  ~WindowsChild() override { CloseHandle(h_); }
  int pid() const override { return static_cast<int>(GetProcessId(h_)); }
  bool running() override { return WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }
  void terminate() override { TerminateProcess(h_, 1); }

 private:
  HANDLE h_;
};

class NativeConsoleLauncher : public ConsoleSessionLauncher {
 public:
  ConsoleLaunch launch_in_console_session(const std::string& command_line_utf8) override {
    DWORD session = WTSGetActiveConsoleSessionId();
    HANDLE user_token = nullptr;
    if (!WTSQueryUserToken(session, &user_token)) return failure(GetLastError(), "WTSQueryUserToken");

    HANDLE primary = nullptr;
    BOOL dup = DuplicateTokenEx(user_token, GENERIC_ALL, nullptr, SecurityImpersonation, TokenPrimary, &primary);
    DWORD dup_error = dup ? 0 : GetLastError();
    CloseHandle(user_token);
    if (!dup) return failure(dup_error, "DuplicateTokenEx");

    void* environment = nullptr;
    if (!CreateEnvironmentBlock(&environment, primary, FALSE)) {
      DWORD e = GetLastError();
      CloseHandle(primary);
      return failure(e, "CreateEnvironmentBlock");
    }

    std::wstring cmd = widen(command_line_utf8);
    std::vector<wchar_t> writable(cmd.begin(), cmd.end());
    writable.push_back(L'\0');
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};

    BOOL ok = CreateProcessAsUserW(primary, nullptr, writable.data(), nullptr, nullptr, FALSE,
                                   CREATE_UNICODE_ENVIRONMENT, environment, nullptr, &si, &pi);
    DWORD create_error = ok ? 0 : GetLastError();
    DestroyEnvironmentBlock(environment);
    CloseHandle(primary);
    if (!ok) return failure(create_error, "CreateProcessAsUserW");
    CloseHandle(pi.hThread);
    return {std::make_shared<WindowsChild>(pi.hProcess), 0, ""};
  }
};

}  // namespace

ConsoleSessionLauncher& native_console_launcher() {
  static NativeConsoleLauncher l;
  return l;
}

}  // namespace hw::machine
#endif
