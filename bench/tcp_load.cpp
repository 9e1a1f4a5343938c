// A DNS-over-TCP load generator.
// Default: one query per connection: connect, send the query, read the answer, close at once,
// again. (dnsperf's per-connection mode keeps each connection open until it next sends, which
// starves servers that fork a child per connection.)
// With --pipeline K: `clients` persistent connections, each keeping K queries in flight and
// matching answers by ID in whatever order they come; a connection the server closes counts its
// unanswered queries as failed and is opened again.
//   hw_dns_bench_tcpload --port N --names FILE [--clients 50] [--seconds 4] [--qps 0] [--pipeline K]
// Prints: completed, failed, q/s, p50 and p99 latency (connect or send to answer) in ms, and
// with --pipeline the number of connections opened.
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


struct Conn {
  int fd = -1;
  bool connected = false;
  std::vector<std::uint8_t> out;  // framed queries not yet written
  size_t out_at = 0;
  std::vector<std::uint8_t> in;  // bytes read, not yet a whole answer
  // ID -> send time of the queries in flight on this connection.
  std::vector<std::pair<std::uint16_t, Clock::time_point>> pending;
};

void print_results(std::vector<double>& latencies, long failed, double elapsed, long opened) {
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double f) {
    if (latencies.empty()) return 0.0;
    size_t i = static_cast<size_t>(static_cast<double>(latencies.size()) * f);
    return latencies[std::min(i, latencies.size() - 1)];
  };
  std::printf("completed %zu\nfailed %ld\nqps %.1f\np50_ms %.3f\np99_ms %.3f\n", latencies.size(), failed,
              static_cast<double>(latencies.size()) / elapsed, pct(0.50), pct(0.99));
  if (opened >= 0) std::printf("connections %ld\n", opened);
}

int run_pipelined(const sockaddr_in& to, const std::vector<std::string>& names, int clients, double seconds,
                  int depth) {
  int ep = epoll_create1(0);
  std::vector<Conn> conns(static_cast<size_t>(clients));
  std::vector<double> latencies;
  long failed = 0, opened = 0;
  std::uint64_t issued = 0;
  std::uint16_t next_id = 1;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration<double>(seconds);

  auto queue_queries = [&](Conn& c) {
    while (c.pending.size() < static_cast<size_t>(depth)) {
      std::uint16_t id = next_id++;
      auto q = framed_query(names[issued++ % names.size()], id);
      c.out.insert(c.out.end(), q.begin(), q.end());
      c.pending.emplace_back(id, Clock::now());
    }
  };
  auto open_conn = [&](Conn& c, size_t index) {
    c = Conn{};
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++opened;
    queue_queries(c);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = index;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };
  auto drop_conn = [&](Conn& c, size_t index) {
    failed += static_cast<long>(c.pending.size());
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    if (Clock::now() < end) open_conn(c, index);
  };
  auto want_write = [&](Conn& c, size_t index, bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.u64 = index;
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
  };

  for (size_t i = 0; i < conns.size(); ++i) open_conn(conns[i], i);
  std::vector<epoll_event> events(static_cast<size_t>(clients));
  std::uint8_t buffer[65536];
  while (Clock::now() < end) {
    int n = epoll_wait(ep, events.data(), clients, 1);
    auto now = Clock::now();
    for (int e = 0; e < n; ++e) {
      size_t index = events[e].data.u64;
      Conn& c = conns[index];
      if (c.fd < 0) continue;
      if (events[e].events & EPOLLIN) {
        ssize_t r = recv(c.fd, buffer, sizeof buffer, 0);
        if (r <= 0) {
          drop_conn(c, index);
          continue;
        }
        c.in.insert(c.in.end(), buffer, buffer + r);
        size_t at = 0;
        while (c.in.size() - at >= 2) {
          size_t len = (size_t{c.in[at]} << 8) | c.in[at + 1];
          if (c.in.size() - at - 2 < len) break;
          if (len >= 2) {
            std::uint16_t id = static_cast<std::uint16_t>((c.in[at + 2] << 8) | c.in[at + 3]);
            for (size_t k = 0; k < c.pending.size(); ++k) {
              if (c.pending[k].first == id) {
                latencies.push_back(std::chrono::duration<double, std::milli>(now - c.pending[k].second).count());
                c.pending.erase(c.pending.begin() + static_cast<long>(k));
                break;
              }
            }
          }
          at += 2 + len;
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
        if (now < end) queue_queries(c);
        if (c.out_at < c.out.size()) want_write(c, index, true);
      } else if (events[e].events & (EPOLLERR | EPOLLHUP)) {
        drop_conn(c, index);
        continue;
      }
      if (c.fd >= 0 && (events[e].events & EPOLLOUT) && c.out_at < c.out.size()) {
        ssize_t w = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
        if (w > 0) c.out_at += static_cast<size_t>(w);
        if (c.out_at == c.out.size()) {
          c.out.clear();
          c.out_at = 0;
          want_write(c, index, false);
        }
      }
    }
    // A query unanswered for 2 s counts as failed; its connection starts afresh.
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.fd >= 0 && !c.pending.empty() && now - c.pending.front().second > std::chrono::seconds(2)) drop_conn(c, i);
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
  print_results(latencies, failed, elapsed, opened);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, clients = 50;
  int pipeline = 0;
  double seconds = 4, qps = 0;
  std::string names_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--port") port = std::atoi(argv[i + 1]);
    else if (f == "--names") names_file = argv[i + 1];
    else if (f == "--clients") clients = std::atoi(argv[i + 1]);
    else if (f == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (f == "--qps") qps = std::atof(argv[i + 1]);
    else if (f == "--pipeline") pipeline = std::atoi(argv[i + 1]);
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
  if (pipeline > 0) return run_pipelined(to, names, clients, seconds, pipeline);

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
  print_results(latencies, failed, elapsed, -1);
  return 0;
}
