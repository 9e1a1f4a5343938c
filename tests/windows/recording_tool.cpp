// A Windows program that stands in for the system's tools (w32tm, netsh, ipconfig, shutdown,
// powercfg, sc, powershell, the service wrapper, ...) in tests run with Wine, whose own are stubs
// that print nothing and succeed. Copied under the tool's name into a folder of its own; there it
//  - appends "name [arg1] [arg2]" to calls.log beside itself (the line format of the POSIX fakes),
//    or to the file HW_FAKE_CALLS names (for a stand-in whose folder an uninstaller removes);
//  - answers from <name>.replies beside itself: lines "args prefix|exit code|reply", the first
//    line whose prefix starts the call's arguments (joined by single spaces) wins; "\n" in a reply
//    stands for a line break; no matching line: no output, exit code 0.
// Named hw_child it is instead a child for the process runner's tests:
//   hw_child sleep <ms> [grandchild]   sleeps (after starting one more of itself that sleeps too,
//                                      printing that one's process id first)
//   hw_child handle <value>            prints the file that a handle value of its parent names in
//                                      this process, or "closed"
//   hw_child alive <pid>               prints "alive" or "gone" for a process id
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring self_path() {
  std::wstring p(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size()));
    if (n < p.size()) {
      p.resize(n);
      return p;
    }
    p.resize(p.size() * 2);
  }
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::vector<std::string> arguments() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

int child(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "sleep" && args.size() >= 2) {
    if (args.size() >= 3 && args[2] == "grandchild") {
      std::wstring cmd = L"\"" + self_path() + L"\" sleep " + std::wstring(args[1].begin(), args[1].end());
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
      std::printf("%lu\n", pi.dwProcessId);
      std::fflush(stdout);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
    }
    ::Sleep(static_cast<DWORD>(std::strtoul(args[1].c_str(), nullptr, 10)));
    return 0;
  }
  if (verb == "handle" && args.size() >= 2) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(args[1].c_str(), nullptr, 10)));
    // The file behind the handle, if it is one: a handle value of the child's own would not name it.
    wchar_t path[1024];
    DWORD n = ::GetFinalPathNameByHandleW(h, path, 1024, FILE_NAME_NORMALIZED);
    std::printf("%s\n", n > 0 && n < 1024 ? narrow(std::wstring(path, n)).c_str() : "closed");
    return 0;
  }
  if (verb == "alive" && args.size() >= 2) {
    HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::strtoul(args[1].c_str(), nullptr, 10)));
    bool alive = p && ::WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    if (p) ::CloseHandle(p);
    std::printf("%s\n", alive ? "alive" : "gone");
    return 0;
  }
  std::fprintf(stderr, "hw_child: unknown call\n");
  return 2;
}

}  // namespace

int main() {
  const std::wstring self = self_path();
  const std::wstring dir = self.substr(0, self.find_last_of(L"\\/") + 1);
  std::wstring base = self.substr(dir.size());
  if (base.size() > 4 && _wcsicmp(base.c_str() + base.size() - 4, L".exe") == 0) base.resize(base.size() - 4);
  for (auto& c : base) c = static_cast<wchar_t>(towlower(c));
  const std::string name = narrow(base);
  const std::vector<std::string> args = arguments();
  // Replies carry their own CR LF: no text-mode translation on the way out.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  if (name == "hw_child") return child(args);

  std::string line = name, joined;
  for (const auto& a : args) {
    line += " [" + a + "]";
    joined += (joined.empty() ? "" : " ") + a;
  }
  {
    // One write of the whole line, appended: concurrent calls do not interleave within a line.
    wchar_t env[1024];
    DWORD n_env = ::GetEnvironmentVariableW(L"HW_FAKE_CALLS", env, 1024);
    const std::wstring log_path = n_env > 0 && n_env < 1024 ? std::wstring(env, n_env) : dir + L"calls.log";
    HANDLE log = ::CreateFileW(log_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
      line += "\n";
      DWORD n = 0;
      ::WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
      ::CloseHandle(log);
    }
  }
  std::ifstream replies(std::filesystem::path(dir + base + L".replies"));
  std::string r;
  while (std::getline(replies, r)) {
    size_t a = r.find('|'), b = a == std::string::npos ? a : r.find('|', a + 1);
    if (b == std::string::npos) continue;
    const std::string prefix = r.substr(0, a);
    if (joined.compare(0, prefix.size(), prefix) != 0) continue;
    std::string text = r.substr(b + 1), out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
        out += "\r\n";
        ++i;
      } else {
        out += text[i];
      }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::atoi(r.substr(a + 1, b - a - 1).c_str());
  }
  return 0;
}
