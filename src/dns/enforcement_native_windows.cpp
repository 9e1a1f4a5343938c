// Shutdown hooks on Windows: the C runtime calls the handlers of SIGINT and SIGBREAK on a thread
// of its own; the handler only sets an event, and a watcher thread runs the teardown once and
// ends the process.
#include <windows.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "dns/enforcement_signals.h"

namespace hw::dns {

namespace {

HANDLE g_event = nullptr;
void (*g_teardown)() = nullptr;

extern "C" void on_signal(int sig) {
  if (g_event) ::SetEvent(g_event);
  ::signal(sig, on_signal);  // the C runtime resets the handler after each delivery
}

DWORD WINAPI watcher(LPVOID) {
  ::WaitForSingleObject(g_event, INFINITE);
  g_teardown();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);  // no other exit processing
}

}  // namespace

void _install_signal_teardown(void (*teardown)()) {
  g_teardown = teardown;
  g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_event) return;
  HANDLE t = ::CreateThread(nullptr, 0, watcher, nullptr, 0, nullptr);
  if (!t) return;
  ::CloseHandle(t);
  for (int sig : {SIGTERM, SIGINT, SIGBREAK}) ::signal(sig, on_signal);
}

}  // namespace hw::dns
