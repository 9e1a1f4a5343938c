// The control server under a bounded flood: a few hundred idle connections (re-opened as the
// server closes them) plus 50 parallel clients guessing passwords, while one client asks for
// `status` every 50 ms. The server runs in a child process with the real settings (200,000
// PBKDF2 rounds, the 1-second wait, the 128-connection cap), so its threads and memory are
// sampled from /proc alone. The same probe against the idle server is the baseline.
//   hw_control_flood [seconds=10] [idle=300] [guessers=50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/client.h"
#include "crypto/password.h"
#include "control/server.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/paths.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void run_server(const std::filesystem::path& dir, int port_pipe) {
  hw::paths::set_base_dir_for_tests(dir);
  hw::set_log_file_for_tests(dir / "notify.log");
  hw::set_log_stdout(false);
  hw::crypto::save_secret(hw::crypto::hash_password("the owner's password"));
  hw::control::ControlServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  hw::control::ControlServer server({}, {}, o);
  server.start();
  int port = server.port();
  if (::write(port_pipe, &port, sizeof port) != sizeof port) _exit(1);
  for (;;) ::pause();
}

struct ProcSample {
  long threads = 0;
  long rss_kb = 0;
};

ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
  }
  return s;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Asks for status every 50 ms until `stop`; latencies in milliseconds, failures counted.
void probe(int port, std::atomic<bool>& stop, std::vector<double>& ms, int& failures) {
  while (!stop) {
    auto t0 = SteadyClock::now();
    auto r = hw::control::send_command("status", std::nullopt, std::nullopt, 10.0, port);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    if (!r.value("ok", false)) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int idle_count = argc > 2 ? std::atoi(argv[2]) : 300;
  const int guessers = argc > 3 ? std::atoi(argv[3]) : 50;
  char tmpl[] = "/tmp/hw-control-flood-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  hw::config::init_constants();

  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    run_server(dir, fds[1]);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port || port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  // Baseline: the idle server.
  std::vector<double> idle_ms;
  int idle_failures = 0;
  {
    std::atomic<bool> stop{false};
    std::thread t([&] { probe(port, stop, idle_ms, idle_failures); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    t.join();
  }
  const ProcSample before = sample(child);

  std::atomic<bool> stop{false};
  std::atomic<long> invalid{0}, refused{0}, other{0}, reopened{0};
  // Idle connections: opened, never written to; the ones the server closes are opened again.
  std::thread idler([&] {
    std::vector<int> conns;
    for (int i = 0; i < idle_count; ++i) conns.push_back(connect_to(port));
    while (!stop) {
      for (auto& fd : conns) {
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || (::poll(&p, 1, 0) > 0)) {
          if (fd >= 0) ::close(fd);
          fd = connect_to(port);
          ++reopened;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : conns)
      if (fd >= 0) ::close(fd);
  });
  std::vector<std::thread> guess_threads;
  for (int g = 0; g < guessers; ++g)
    guess_threads.emplace_back([&, g] {
      for (int n = 0; !stop; ++n) {
        auto r = hw::control::send_command("pause", "guess-" + std::to_string(g) + "-" + std::to_string(n), std::nullopt,
                                           15.0, port);
        std::string e = r.value("error", "");
        if (e == "invalid password") ++invalid;
        else if (e == "too many password attempts; try again shortly") ++refused;
        else ++other;
      }
    });
  std::vector<double> flood_ms;
  int flood_failures = 0;
  ProcSample peak = before;
  std::atomic<bool> probe_stop{false};
  std::thread prober([&] { probe(port, probe_stop, flood_ms, flood_failures); });
  auto t0 = SteadyClock::now();
  while (SteadyClock::now() - t0 < std::chrono::seconds(seconds)) {
    ProcSample s = sample(child);
    peak.threads = std::max(peak.threads, s.threads);
    peak.rss_kb = std::max(peak.rss_kb, s.rss_kb);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  probe_stop = true;
  prober.join();
  const double flood_seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const long invalid_in_window = invalid.load();
  stop = true;
  for (auto& t : guess_threads) t.join();
  idler.join();
  const ProcSample after = sample(child);

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const double idle_p99 = percentile(idle_ms, 0.99), flood_p99 = percentile(flood_ms, 0.99);
  std::printf("control flood: %d s, %d idle connections (re-opened %ld times), %d password guessers\n", seconds,
              idle_count, reopened.load(), guessers);
  std::printf("status  idle:  n=%zu p50=%.1f ms p99=%.1f ms max=%.1f ms failures=%d\n", idle_ms.size(),
              percentile(idle_ms, 0.5), idle_p99, percentile(idle_ms, 1.0), idle_failures);
  std::printf("status  flood: n=%zu p50=%.1f ms p99=%.1f ms max=%.1f ms failures=%d\n", flood_ms.size(),
              percentile(flood_ms, 0.5), flood_p99, percentile(flood_ms, 1.0), flood_failures);
  std::printf("status p99 flood/idle ratio: %.2f\n", idle_p99 > 0 ? flood_p99 / idle_p99 : 0.0);
  std::printf("guesses verified (\"invalid password\") during the flood: %ld in %.1f s (%.2f/s); refused without hashing: %ld; other: %ld\n",
              invalid_in_window, flood_seconds, invalid_in_window / flood_seconds, refused.load(), other.load());
  std::printf("server threads: before %ld, peak %ld, after %ld\n", before.threads, peak.threads, after.threads);
  std::printf("server RSS: before %ld KiB, peak %ld KiB, after %ld KiB\n", before.rss_kb, peak.rss_kb, after.rss_kb);
  return 0;
}
