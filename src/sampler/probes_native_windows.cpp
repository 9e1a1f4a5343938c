// The foreground window and the last-input time from user32 and kernel32.
#include <windows.h>

#include <string>
#include <vector>

#include "sampler/probes_windows.h"
#include "sampler/x11_display.h"

namespace hw::sampler {

namespace {

// The longest path QueryFullProcessImageNameW can give (the \\?\ form's limit).
constexpr DWORD _MAX_PATH_W = 32767;

std::string utf8(const wchar_t* s, int n) {
  if (n <= 0) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), len, nullptr, nullptr);
  return out;
}

class WindowsProbes : public Probes {
 public:
  double idle_seconds() override {
    LASTINPUTINFO info{};
    info.cbSize = sizeof(info);
    if (!GetLastInputInfo(&info)) return 0.0;
    return _idle_milliseconds(static_cast<std::uint32_t>(GetTickCount()), static_cast<std::uint32_t>(info.dwTime)) /
           1000.0;
  }

  Foreground foreground() override {
    HWND hwnd = GetForegroundWindow();
    if (!hwnd) return {};
    Foreground fg;
    int len = GetWindowTextLengthW(hwnd);
    if (len > 0) {
      std::vector<wchar_t> buf(static_cast<size_t>(len) + 1, L'\0');
      int got = GetWindowTextW(hwnd, buf.data(), len + 1);
      fg.title = utf8(buf.data(), got);
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == 0) return fg;
    // A protected process refuses even this right: the title alone, and the sampler skips it.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return fg;
    std::vector<wchar_t> path(_MAX_PATH_W, L'\0');
    DWORD size = _MAX_PATH_W;
    BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &size);
    CloseHandle(process);
    if (!ok) return fg;
    fg.exe_path = utf8(path.data(), static_cast<int>(size));
    fg.app = _app_name_of_path(fg.exe_path);
    return fg;
  }
};

}  // namespace

std::unique_ptr<Probes> _windows_native_probes() { return std::make_unique<WindowsProbes>(); }

// No X server to ask on Windows; make_probes never picks the Linux probes here.
std::unique_ptr<X11Display> _x11_connect(const std::string&) { return nullptr; }

}  // namespace hw::sampler
