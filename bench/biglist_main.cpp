// A large blocklist swapped into a serving proxy under a live query load.
//   hw_dns_bench_biglist --upstream ADDR[:PORT] --list FILE [--names FILE] [--clients 2]
// Starts a DnsProxy on a free loopback port with the 400-entry list, lets client threads query
// it over UDP without pause (cached names and names of the big list), then calls set_blocklist
// with the list of FILE (one entry a line) and reports:
//   swap_ms        time spent in set_blocklist (compile + swap), the clients still querying
//   swap_cpu_ms    the CPU time of that call (the wall time counts whatever else runs)
//   rss_added_mb   resident memory after the swap minus before it (the file's text is freed)
//   failed         queries that got no answer or SERVFAIL while the clients ran
//   queries        queries answered while the clients ran
//   match_ns_*     matching cost (CPU time) per name against the compiled list, by kind of name
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_lists.h"
#include "dns/blocklist.h"
#include "dns/proxy.h"
#include "foundation/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: on a machine shared with other work the wall clock measures
// the others as much as us.
double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::vector<std::uint8_t> query(const std::string& name, std::uint16_t id) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
                                 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line.substr(0, line.find(' ')));
  }
  return out;
}

// The domain an entry of the list names (for making names that it blocks), empty for `re:`.
std::string entry_domain(const std::string& entry) {
  if (entry.rfind("re:", 0) == 0) return "";
  return entry.rfind("*.", 0) == 0 ? entry.substr(2) : entry;
}

}  // namespace

int main(int argc, char** argv) {
  std::string upstream, list_file, names_file;
  int clients = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--upstream") upstream = argv[i + 1];
    else if (f == "--list") list_file = argv[i + 1];
    else if (f == "--names") names_file = argv[i + 1];
    else if (f == "--clients") clients = std::atoi(argv[i + 1]);
  }
  if (upstream.empty() || list_file.empty()) {
    std::fprintf(stderr, "usage: %s --upstream ADDR[:PORT] --list FILE [--names FILE] [--clients N]\n", argv[0]);
    return 2;
  }
  hw::set_log_file_for_tests("/dev/null");

  hw::dns::ProxyOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  hw::dns::DnsProxy proxy(hw::bench::our_blocklist(), {upstream}, false, options);
  proxy.start();
  const int port = proxy.port();

  // Names the clients ask: cached ones from the file, plus names the big list will block.
  std::vector<std::string> asked = names_file.empty() ? std::vector<std::string>{"h1.bench.test"} : read_lines(names_file);
  {
    std::vector<std::string> big = read_lines(list_file);
    for (size_t i = 0; i < big.size(); i += big.size() / 100 + 1) {
      std::string d = entry_domain(big[i]);
      if (!d.empty()) asked.push_back("www." + d);
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::uint8_t buffer[4096];
      for (std::uint32_t n = static_cast<std::uint32_t>(c) * 7919; !stop; ++n) {
        auto q = query(asked[n % asked.size()], static_cast<std::uint16_t>(n));
        send(fd, q.data(), q.size(), 0);
        pollfd p{fd, POLLIN, 0};
        bool ok = false;
        // A second is far beyond any answer here; stale answers of an earlier query are skipped.
        auto deadline = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < deadline && poll(&p, 1, 1000) > 0) {
          ssize_t r = recv(fd, buffer, sizeof buffer, 0);
          if (r < 12) break;
          if (buffer[0] != q[0] || buffer[1] != q[1]) continue;
          // The upstream refuses names it does not hold, which is its answer; SERVFAIL is ours
          // for "no upstream answered", a failure.
          ok = (buffer[3] & 0x0F) != 2;
          break;
        }
        (ok ? answered : failed)++;
      }
      close(fd);
    });
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm: cache filled, load steady
  malloc_trim(0);
  long rss_before = rss_kib();
  double swap_ms = 0, swap_cpu_ms = 0;
  {
    std::vector<std::string> big = read_lines(list_file);
    auto t0 = Clock::now();
    double c0 = thread_cpu_ns();
    proxy.set_blocklist(big);
    swap_cpu_ms = (thread_cpu_ns() - c0) / 1e6;
    swap_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& t : threads) t.join();
  malloc_trim(0);
  long rss_after = rss_kib();

  // Matching cost per name against the same list, outside the proxy.
  std::vector<std::string> big = read_lines(list_file);
  hw::dns::BlocklistPtr compiled = hw::dns::_compile(big);
  std::vector<std::string> exact, below, clean;
  for (size_t i = 0; i < big.size() && exact.size() < 5000; i += 17) {
    std::string d = entry_domain(big[i]);
    if (d.empty()) continue;
    exact.push_back(d);
    below.push_back("cdn" + std::to_string(i) + ".img." + d);
    clean.push_back("www.shop" + std::to_string(i) + ".example-store.org");
  }
  auto per_name = [&](const std::vector<std::string>& names, bool want) {
    long hits = 0;
    const int reps = 20;
    double c0 = thread_cpu_ns();
    for (int r = 0; r < reps; ++r) {
      for (const auto& n : names) hits += compiled->matches(n) ? 1 : 0;
    }
    double ns = (thread_cpu_ns() - c0) / static_cast<double>(names.size() * reps);
    if ((hits == static_cast<long>(names.size()) * reps) != want) std::fprintf(stderr, "unexpected match result\n");
    return ns;
  };
  double ns_exact = per_name(exact, true), ns_below = per_name(below, true), ns_clean = per_name(clean, false);

  proxy.stop();
  std::printf("entries %zu\nmatchers %zu\nswap_ms %.1f\nswap_cpu_ms %.1f\nrss_added_mb %.1f\nqueries %ld\nfailed %ld\n", big.size(),
              compiled->size(), swap_ms, swap_cpu_ms, static_cast<double>(rss_after - rss_before) / 1024.0, answered.load(),
              failed.load());
  std::printf("match_ns_blocked %.0f\nmatch_ns_subdomain %.0f\nmatch_ns_clean %.0f\n", ns_exact, ns_below, ns_clean);
  return 0;
}
