// A small service stand-in for the real-process tests: one DnsEnforcement with its shutdown
// hooks, the start-up rollback, one apply, then it waits to be signalled.
//   hw_redirect_harness <install dir> <resolv.conf path> <platform: Linux|Darwin|Windows> <pattern>...
// The proxy's port and the upstreams come from HOURWARDEN_DNS_PROXY_PORT and
// HOURWARDEN_DNS_UPSTREAMS; the machine's commands from PATH.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dns/enforcement.h"
#include "dns/redirect/redirect.h"
#include "foundation/config.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <install dir> <resolv.conf> <platform> <pattern>...\n", argv[0]);
    return 2;
  }
  hw::config::init_constants();
  hw::dns::EnforcementOptions o;
  o.redirect.state_dir = argv[1];
  o.redirect.resolv_conf = argv[2];
  std::string platform = argv[3];
  o.redirect.platform = platform == "Windows" ? hw::Platform::Windows
                        : platform == "Darwin" ? hw::Platform::Darwin
                                               : hw::Platform::Linux;
  std::vector<std::string> patterns(argv + 4, argv + argc);

  auto* enforcement = new hw::dns::DnsEnforcement(o);  // lives as long as the process
  hw::dns::_install_shutdown_hooks(*enforcement);
  hw::dns::redirect::restore_dns_redirect(o.redirect);
  std::printf("APPLYING\n");
  std::fflush(stdout);
  enforcement->apply(patterns);
  std::printf(enforcement->armed() ? "ARMED\n" : "UNARMED\n");
  std::fflush(stdout);
  while (true) ::pause();
}
