// A DNS-over-TCP load generator for one query per connection: connect, send the query, read the
// answer, close at once, again. (dnsperf's per-connection mode keeps each connection open until
// it next sends, which starves servers that fork a child per connection.)
//   hw_dns_bench_tcpload --port N --names FILE [--clients 50] [--seconds 4] [--qps 0]
// Prints: completed, failed, q/s, p50 and p99 latency (connect to answer) in ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> framed_query(const std::string& name, std::uint16_t id) {
  std::vector<std::uint8_t> q = {0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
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
  size_t n = q.size() - 2;
  q[0] = static_cast<std::uint8_t>(n >> 8);
  q[1] = static_cast<std::uint8_t>(n & 0xFF);
  return q;
}

struct Slot {
  int fd = -1;
  Clock::time_point started;
  std::vector<std::uint8_t> out;
  size_t sent = 0;
  std::uint8_t in[4096];
  size_t got = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0, clients = 50;
  double seconds = 4, qps = 0;
  std::string names_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--port") port = std::atoi(argv[i + 1]);
    else if (f == "--names") names_file = argv[i + 1];
    else if (f == "--clients") clients = std::atoi(argv[i + 1]);
    else if (f == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (f == "--qps") qps = std::atof(argv[i + 1]);
  }
  std::vector<std::string> names;
  std::ifstream in(names_file);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    if (!line.empty()) names.push_back(line.substr(0, sp));
  }
  if (port <= 0 || names.empty() || clients <= 0) {
    std::fprintf(stderr, "usage: %s --port N --names FILE [--clients N] [--seconds S] [--qps Q]\n", argv[0]);
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);

  int ep = epoll_create1(0);
  std::vector<Slot> slots(static_cast<size_t>(clients));
  std::vector<double> latencies;
  long failed = 0, issued = 0;
  std::mt19937 rng(42);
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration<double>(seconds);
  const auto timeout = std::chrono::seconds(2);

  auto close_slot = [&](Slot& s) {
    epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
    close(s.fd);
    s.fd = -1;
  };
  auto start_slot = [&](Slot& s, size_t index) {
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s.started = Clock::now();
    s.out = framed_query(names[static_cast<size_t>(issued) % names.size()], static_cast<std::uint16_t>(rng()));
    s.sent = 0;
    s.got = 0;
    ++issued;
    connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = index;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  };
  // Paced: a new query may start when the schedule says so; otherwise as soon as a slot frees.
  auto may_start = [&]() {
    if (qps <= 0) return true;
    double due = std::chrono::duration<double>(Clock::now() - begin).count() * qps;
    return static_cast<double>(issued) < due;
  };

  std::vector<epoll_event> events(static_cast<size_t>(clients));
  while (Clock::now() < end) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].fd < 0 && may_start()) start_slot(slots[i], i);
    }
    int n = epoll_wait(ep, events.data(), clients, 1);
    auto now = Clock::now();
    for (int e = 0; e < n; ++e) {
      Slot& s = slots[events[e].data.u64];
      if (s.fd < 0) continue;
      if (events[e].events & (EPOLLERR | EPOLLHUP)) {
        ++failed;
        close_slot(s);
        continue;
      }
      if ((events[e].events & EPOLLOUT) && s.sent < s.out.size()) {
        ssize_t w = send(s.fd, s.out.data() + s.sent, s.out.size() - s.sent, MSG_NOSIGNAL);
        if (w > 0) s.sent += static_cast<size_t>(w);
        if (s.sent == s.out.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = events[e].data.u64;
          epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        }
      }
      if (events[e].events & EPOLLIN) {
        ssize_t r = recv(s.fd, s.in + s.got, sizeof s.in - s.got, 0);
        if (r <= 0) {
          ++failed;
          close_slot(s);
          continue;
        }
        s.got += static_cast<size_t>(r);
        if (s.got >= 2 && s.got >= 2 + ((size_t{s.in[0]} << 8) | s.in[1])) {
          latencies.push_back(std::chrono::duration<double, std::milli>(now - s.started).count());
          close_slot(s);
        }
      }
    }
    for (auto& s : slots) {
      if (s.fd >= 0 && now - s.started > timeout) {
        ++failed;
        close_slot(s);
      }
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& s : slots) {
    if (s.fd >= 0) close_slot(s);
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double f) {
    if (latencies.empty()) return 0.0;
    size_t i = static_cast<size_t>(static_cast<double>(latencies.size()) * f);
    return latencies[std::min(i, latencies.size() - 1)];
  };
  std::printf("completed %zu\nfailed %ld\nqps %.1f\np50_ms %.3f\np99_ms %.3f\n", latencies.size(), failed,
              static_cast<double>(latencies.size()) / elapsed, pct(0.50), pct(0.99));
  return 0;
}
