// Shutdown hooks on POSIX: a signal only writes a byte to a pipe; a watcher thread reads it,
// runs the teardown once and ends the process. The handler thus never takes a lock that the
// interrupted code might hold.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <thread>

#include "dns/enforcement_signals.h"

namespace hw::dns {

namespace {

int g_pipe[2] = {-1, -1};
void (*g_teardown)() = nullptr;

extern "C" void on_signal(int) {
  int saved = errno;
  char b = 1;
  // A full pipe means a teardown request is already waiting; nothing else to do.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void _install_signal_teardown(void (*teardown)()) {
  g_teardown = teardown;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The reading end blocks; only the handler's end must never block.
  ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
  std::thread([] {
    char b;
    while (true) {
      ssize_t n = ::read(g_pipe[0], &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
    g_teardown();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);  // no other exit processing
  }).detach();
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);  // one that cannot be installed is skipped
  }
}

}  // namespace hw::dns
