#pragma once
// This test process's own threads, open descriptors and resident memory, for tests that check a
// server does not grow per client. On Windows "descriptors" are the process's handles (sockets,
// events and threads among them), so only their growth is comparable, not their number; and
// Windows may start a worker thread of its own thread pool (Winsock, timer queues) at any time.
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would otherwise bring in the old winsock.h
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <filesystem>
#include <fstream>
#include <string>
#endif

#include <cstddef>
#include <optional>

namespace hw::test {

// Threads the system may add to this process on its own while sockets are busy (Windows' thread
// pool); a thread per client would show as many more.
#ifdef _WIN32
inline constexpr size_t SYSTEM_THREADS = 2;
#else
inline constexpr size_t SYSTEM_THREADS = 0;
#endif

#ifdef _WIN32
inline size_t thread_count() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  size_t n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Thread32First(snap, &e); more; more = ::Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  }
  ::CloseHandle(snap);
  return n;
}

// Whether this is Wine rather than Windows (its ntdll exports wine_get_version).
inline bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// None where the system cannot tell: Wine's GetProcessHandleCount reports 0 handles.
inline std::optional<size_t> descriptor_count() {
  DWORD n = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &n) || n == 0) return std::nullopt;
  return n;
}

inline long rss_kib() {
  PROCESS_MEMORY_COUNTERS c{};
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c)) return 0;
  return static_cast<long>(c.WorkingSetSize / 1024);
}
#else
inline size_t count_dir_entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

inline size_t thread_count() { return count_dir_entries("/proc/self/task"); }
inline std::optional<size_t> descriptor_count() { return count_dir_entries("/proc/self/fd"); }

inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}
#endif

}  // namespace hw::test
