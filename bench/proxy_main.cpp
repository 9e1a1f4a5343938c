// A standalone DnsProxy for the comparison benchmark: serves on a given port with a given
// blocklist (one entry a line) and upstream until SIGINT or SIGTERM.
//   hw_dns_bench_proxy --port N --upstream ADDR[:PORT] --blocklist FILE [--cache-max N]
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dns/proxy.h"
#include "foundation/log.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string upstream;
  std::string blocklist_file;
  long cache_max = 512;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    else if (flag == "--upstream") upstream = argv[i + 1];
    else if (flag == "--blocklist") blocklist_file = argv[i + 1];
    else if (flag == "--cache-max") cache_max = std::atol(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (port <= 0 || upstream.empty()) {
    std::fprintf(stderr, "usage: %s --port N --upstream ADDR[:PORT] [--blocklist FILE] [--cache-max N]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> blocklist;
  if (!blocklist_file.empty()) {
    std::ifstream in(blocklist_file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) blocklist.push_back(line);
    }
  }
  hw::set_log_file_for_tests("/dev/null");  // keep the benchmark out of the user's log

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the serving thread inherits the mask

  hw::dns::ProxyOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.cache_max = static_cast<size_t>(cache_max);
  hw::dns::DnsProxy proxy(blocklist, {upstream}, false, options);
  // The compiled list is what the proxy keeps; the text read from the file goes, as the
  // service's configuration text would.
  std::vector<std::string>().swap(blocklist);
  malloc_trim(0);
  try {
    proxy.start();
  } catch (const std::exception& e) {
    return 1;
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  proxy.stop();
  return 0;
}
