// The fake cloud service as a process of its own, for scripts and benchmarks that link a real
// installation to a cloud: prints its base URL on the first line of standard output, then serves
// until SIGTERM or SIGINT.
//   fake_cloud [--token TOKEN] [--approve TOKEN:DEVICE_ID:NAME]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "support/fake_cloud.h"

int main(int argc, char** argv) {
  // Blocked before the server's thread starts, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  hw::test::FakeCloud cloud;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--token" && i + 1 < argc) {
      cloud.accept_token(argv[++i]);
    } else if (arg == "--approve" && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t a = spec.find(':');
      size_t b = a == std::string::npos ? a : spec.find(':', a + 1);
      if (b == std::string::npos) {
        std::cerr << "--approve wants TOKEN:DEVICE_ID:NAME\n";
        return 2;
      }
      cloud.approve(spec.substr(0, a), std::stoll(spec.substr(a + 1, b - a - 1)), spec.substr(b + 1));
    } else {
      std::cerr << "usage: fake_cloud [--token TOKEN] [--approve TOKEN:DEVICE_ID:NAME]\n";
      return 2;
    }
  }
  std::cout << cloud.base_url() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  std::cerr << "fake_cloud: " << cloud.syncs().size() << " syncs received\n";
  return 0;
}
