// Load generator for hourwarden-cloud: pairs N machines through the device API (the owner's
// approval goes straight to the storage, as the owner API would record it, so that the owner
// API's per-owner rate limits do not pace a bench of 10,000 pairings), syncs each once, reads the
// server's memory, then drives POST /api/v1/sync over keep-alive connections at stepped target
// rates and prints, per step, the achieved rate and the latency measured from each request's
// scheduled start (so a server that falls behind shows its queue, not only its service time).
//
//   hw_cloud_sync_bench --port P --storage TARGET --machines N [--threads T] [--step-seconds S]
//                       [--rates 50,100,...] [--server-pid PID] [--devices-out FILE]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloud_server/storage/storage.h"

using namespace hw::cloud_server;
using Clock = std::chrono::steady_clock;

namespace {

std::uint16_t g_port = 0;

// One keep-alive HTTP/1.1 connection to the server on 127.0.0.1.
class Conn {
 public:
  // Each pairing thread speaks from its own loopback address (127.0.1.N): the server caps pending
  // pairings per address, and a thread has one pending at a time.
  explicit Conn(std::uint32_t source = INADDR_LOOPBACK) : source_(source) {}
  ~Conn() { close_fd(); }
  // Returns the status; the body in `body`. Reconnects once when the server closed the connection.
  int post(const std::string& path, const std::string& bearer, const std::string& json, std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) open_fd();
      std::string req = fmt::format(
          "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n",
          path, g_port, json.size(), bearer.empty() ? std::string() : "Authorization: Bearer " + bearer + "\r\n");
      req += json;
      if (!send_all(req)) {
        close_fd();
        continue;
      }
      int status = read_reply(body);
      if (status < 0) {
        close_fd();
        continue;
      }
      return status;
    }
    throw std::runtime_error("the server closed the connection twice");
  }

 private:
  std::uint32_t source_;
  int fd_ = -1;
  std::string buf_;

  void open_fd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (source_ != INADDR_LOOPBACK) {
      a.sin_addr.s_addr = htonl(source_);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(fmt::format("bind: {}", std::strerror(errno)));
    }
    a.sin_port = htons(g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close_fd();
      throw std::runtime_error(fmt::format("connect to 127.0.0.1:{}: {}", g_port, std::strerror(errno)));
    }
    buf_.clear();
  }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int read_reply(std::string& body) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return -1;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    int status = 0;
    if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &status) != 1) return -1;
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = lower.find("\r\ncontent-length:");
    size_t len = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 17));
    while (buf_.size() < len)
      if (!fill()) return -1;
    body = buf_.substr(0, len);
    buf_.erase(0, len);
    if (lower.find("\r\nconnection: close") != std::string::npos) close_fd();
    return status;
  }
};

std::string json_text_member(const std::string& body, const std::string& key) {
  const std::string k = "\"" + key + "\"";
  size_t p = body.find(k);
  if (p == std::string::npos) return {};
  p = body.find('"', body.find(':', p + k.size()) + 1);
  size_t e = body.find('"', p + 1);
  return body.substr(p + 1, e - p - 1);
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string date_before(int days_back) {
  std::time_t t = static_cast<std::time_t>(now_s() - 86400LL * days_back);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
  return b;
}

struct Machine {
  std::string token;
  std::int64_t device_id = 0;
  std::atomic<int> syncs{0};
};

// A sync body of the size a busy machine sends: its status, 7 usage days, today's 100
// applications and 200 domains, two new events and one acknowledgement. Each sync moves today's
// total, 5 applications' and 30 domains' figures (the rest is a resend of the same totals).
std::string sync_body(int machine, int k) {
  std::string b;
  b.reserve(40000);
  b += fmt::format(
      R"({{"status":{{"mode":"enforcing","paused":false,"ntp_state":"synced","agent_version":"1.4.0",)"
      R"("policy":{{"weekday":{{"daily_limit_minutes":120,"allowed_hours":["07:00-20:30"],"break_every_minutes":60}},)"
      R"("weekend":{{"daily_limit_minutes":180,"allowed_hours":["08:00-21:30"],"break_every_minutes":60}}}},)"
      R"("control_salt":"{:032x}","control_iterations":200000}},"usage_days":[)",
      static_cast<unsigned>(machine) * 2654435761u);
  for (int d = 6; d >= 0; --d) {
    b += fmt::format(R"({{"date":"{}","time_zone":"Europe/Berlin","used_seconds":{},"limit_seconds":7200,)"
                     R"("profile":"weekday","clock_verified":true}}{})",
                     date_before(d), d == 0 ? 600 + 60 * k : 3000 + 17 * d, d ? "," : "");
  }
  const std::string today = date_before(0);
  b += R"(],"app_days":[)";
  for (int a = 0; a < 100; ++a) {
    const int secs = 30 * (100 - a) + (a < 5 ? 12 * k : 0);
    b += fmt::format(R"({}{{"date":"{}","app":"Application number {}","exe_path":"/usr/lib/app{}/bin/app{}","seconds":{}}})",
                     a ? "," : "", today, a, a, a, secs);
  }
  b += R"(],"domain_days":[)";
  for (int d = 0; d < 200; ++d) {
    const int q = 5 * (200 - d) + (d < 30 ? 3 * k : 0);
    b += fmt::format(R"({}{{"date":"{}","domain":"host{}.example{}.com","queries":{},"blocked":{}}})", d ? "," : "",
                     today, d, d % 17, q, d % 10 == 0 ? q / 2 : 0);
  }
  b += R"(],"events":[)";
  for (int e = 0; e < 2; ++e) {
    b += fmt::format(R"({}{{"client_event_id":"m{}-s{}-e{}","kind":"{}","occurred_at":"2025-01-01T12:00:00Z",)"
                     R"("detail":{{"minutes_left":{}}}}})",
                     e ? "," : "", machine, k, e, e ? "warning" : "limit_reached", 5 * e);
  }
  b += fmt::format(R"(],"acks":[{{"id":{},"result":"ok"}}]}})", 900000000 + k);
  return b;
}

long proc_kb(int pid, const char* file, const char* key) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// The process's CPU time (all threads; user + system) in milliseconds.
double cpu_ms(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) ut = std::stod(f);
    if (i == 15) st = std::stod(f);
  }
  return (ut + st) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A PostgreSQL cluster's CPU time: the postmaster (with its exited children: the backends of
// connections that closed), and its live children (backends, writers, checkpointer).
double cluster_cpu_ms(int postmaster) {
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double sum = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.empty()) continue;
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> f(16);
    for (int i = 3; i <= 17 && rest >> f[static_cast<size_t>(i - 3)]; ++i) {
    }
    const int pid = std::stoi(name), ppid = std::stoi(f[1]);
    if (pid == postmaster)
      sum += (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) * tick;
    else if (ppid == postmaster)
      sum += (std::stod(f[11]) + std::stod(f[12])) * tick;
  }
  return sum;
}

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  std::string storage_target, devices_out;
  int machines = 1000, threads = 16, step_seconds = 10, server_pid = 0, db_pid = 0;
  std::vector<int> rates = {50, 100, 167, 250, 350, 500, 700, 1000, 1400};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") g_port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--storage") storage_target = v;
    else if (k == "--machines") machines = std::stoi(v);
    else if (k == "--threads") threads = std::stoi(v);
    else if (k == "--step-seconds") step_seconds = std::stoi(v);
    else if (k == "--server-pid") server_pid = std::stoi(v);
    else if (k == "--db-pid") db_pid = std::stoi(v);
    else if (k == "--devices-out") devices_out = v;
    else if (k == "--rates") {
      rates.clear();
      std::stringstream ss(v);
      for (std::string r; std::getline(ss, r, ',');) rates.push_back(std::stoi(r));
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (!g_port || storage_target.empty()) {
    std::fprintf(stderr, "usage: %s --port P --storage TARGET [--machines N] ...\n", argv[0]);
    return 2;
  }

  // The owner, through the storage (the server has made the schema already).
  auto storage = open_storage(storage_target, threads);
  auto owner = storage->create_owner(fmt::format("bench-{}@example.org", now_s()), "bench: no password", now_s());
  if (!owner) throw std::runtime_error("owner");

  std::vector<Machine> ms(static_cast<size_t>(machines));
  std::atomic<int> next{0}, failures{0};
  const auto pair_start = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        Conn c(0x7F000101u + static_cast<std::uint32_t>(t));
        std::string body;
        for (int i; (i = next++) < machines;) {
          try {
            int st = c.post("/api/v1/pairings", "",
                            fmt::format(R"({{"name":"bench machine {}","platform":"linux","agent_version":"1.4.0"}})", i),
                            body);
            if (st != 200) throw std::runtime_error(fmt::format("pairing {}: {}", st, body));
            const std::string device_code = json_text_member(body, "device_code");
            std::string user_code = json_text_member(body, "user_code");
            user_code.erase(std::remove(user_code.begin(), user_code.end(), '-'), user_code.end());
            auto p = storage->find_pairing_by_user_code(user_code, now_s());
            if (!p) throw std::runtime_error("pairing not found by its user code");
            auto a = storage->approve_pairing(p->id, owner->id, std::nullopt, now_s());
            if (!a.device) throw std::runtime_error("approval failed");
            st = c.post("/api/v1/pairings/token", "", fmt::format(R"({{"device_code":"{}"}})", device_code), body);
            if (st != 200) throw std::runtime_error(fmt::format("token {}: {}", st, body));
            ms[static_cast<size_t>(i)].token = json_text_member(body, "token");
            ms[static_cast<size_t>(i)].device_id = a.device->id;
          } catch (const std::exception& e) {
            if (failures++ < 5) std::fprintf(stderr, "pairing machine %d: %s\n", i, e.what());
          }
        }
      });
    for (auto& t : ts) t.join();
  }
  if (failures) {
    std::fprintf(stderr, "%d pairings failed\n", failures.load());
    return 1;
  }
  const double pair_s = std::chrono::duration<double>(Clock::now() - pair_start).count();
  std::printf("paired %d machines in %.1f s (%.0f a second: pairing, approval, token)\n", machines, pair_s,
              machines / pair_s);
  if (!devices_out.empty()) {
    std::ofstream o(devices_out);
    auto [lo, hi] = std::minmax_element(ms.begin(), ms.end(),
                                        [](const Machine& a, const Machine& b) { return a.device_id < b.device_id; });
    o << lo->device_id << ' ' << hi->device_id << '\n';
  }

  // Every machine syncs once (its rows are created), then the server's memory is read.
  std::atomic<int> status_errors{0};
  next = 0;
  const auto first_start = Clock::now();
  const double first_cpu = server_pid ? cpu_ms(server_pid) : 0;
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        Conn c;
        std::string body;
        for (int i; (i = next++) < machines;) {
          auto& m = ms[static_cast<size_t>(i)];
          int st = c.post("/api/v1/sync", m.token, sync_body(i, m.syncs++), body);
          if (st != 200 && status_errors++ < 5) std::fprintf(stderr, "sync %d: %s\n", st, body.c_str());
        }
      });
    for (auto& t : ts) t.join();
  }
  const double first_s = std::chrono::duration<double>(Clock::now() - first_start).count();
  std::printf("first sync of %d machines (all rows new) in %.1f s: %.0f syncs/s at saturation, %d errors, server CPU %.2f ms a sync\n",
              machines, first_s, machines / first_s, status_errors.load(),
              server_pid ? (cpu_ms(server_pid) - first_cpu) / machines : 0.0);
  std::printf("body size %zu bytes\n", sync_body(0, 1).size());
  if (server_pid) {
    long rss = proc_kb(server_pid, "status", "VmRSS:");
    long hwm = proc_kb(server_pid, "status", "VmHWM:");
    long pss = proc_kb(server_pid, "smaps_rollup", "Pss:");
    long anon = proc_kb(server_pid, "smaps_rollup", "Anonymous:");
    std::printf("MEMORY machines=%d rss_kb=%ld pss_kb=%ld anon_kb=%ld peak_rss_kb=%ld\n", machines, rss, pss, anon, hwm);
  }
  std::fflush(stdout);

  // Saturation with as many clients as the server has workers (4), each sending its next sync as
  // soon as the last is answered: the throughput beside pgbench's with 4 clients.
  {
    std::vector<std::vector<double>> lat(4);
    std::atomic<int> cursor{0};
    const double cpu0 = server_pid ? cpu_ms(server_pid) : 0;
    const double db0 = db_pid ? cluster_cpu_ms(db_pid) : 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(step_seconds);
    std::vector<std::thread> ts;
    for (size_t t = 0; t < lat.size(); ++t)
      ts.emplace_back([&, t] {
        Conn c;
        std::string body;
        while (Clock::now() < end) {
          const int i = cursor++ % machines;
          auto& m = ms[static_cast<size_t>(i)];
          const std::string b = sync_body(i, m.syncs++);
          const auto t0 = Clock::now();
          c.post("/api/v1/sync", m.token, b, body);
          lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    for (auto& th : ts) th.join();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double n = std::max<double>(1, static_cast<double>(all.size()));
    std::printf("SATURATION clients=4 syncs_per_s=%.1f p50_ms=%.1f p99_ms=%.1f server_cpu_ms=%.2f db_cpu_ms=%.2f\n",
                static_cast<double>(all.size()) / wall, pct(all, 0.5), pct(all, 0.99),
                server_pid ? (cpu_ms(server_pid) - cpu0) / n : 0.0, db_pid ? (cluster_cpu_ms(db_pid) - db0) / n : 0.0);
    std::fflush(stdout);
  }

  // Stepped rates: each thread owns every threads-th slot of the step's schedule. A step that
  // misses is run once more before the search ends: the machine may be shared with other work.
  int best = 0;
  for (size_t ri = 0, misses = 0; ri < rates.size();) {
    const int rate = rates[ri];
    const int total = rate * step_seconds;
    std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
    std::atomic<int> errors{0};
    std::atomic<int> machine_cursor{0};
    const double cpu0 = server_pid ? cpu_ms(server_pid) : 0;
    const double db0 = db_pid ? cluster_cpu_ms(db_pid) : 0;
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    const auto deadline = start + std::chrono::seconds(step_seconds) + std::chrono::seconds(5);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        Conn c;
        std::string body;
        for (int slot = t; slot < total; slot += threads) {
          const auto due = start + std::chrono::nanoseconds(static_cast<long long>(1e9 * slot / rate));
          if (due > deadline) break;
          std::this_thread::sleep_until(due);
          if (Clock::now() > deadline) break;
          const int i = machine_cursor++ % machines;
          auto& m = ms[static_cast<size_t>(i)];
          const std::string b = sync_body(i, m.syncs++);
          try {
            int st = c.post("/api/v1/sync", m.token, b, body);
            if (st != 200) errors++;
          } catch (const std::exception&) {
            errors++;
          }
          lat[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        }
      });
    for (auto& th : ts) th.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu_per_sync = server_pid ? (cpu_ms(server_pid) - cpu0) / std::max<double>(1, total) : 0;
    const double db_per_sync = db_pid ? (cluster_cpu_ms(db_pid) - db0) / std::max<double>(1, total) : 0;
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    const double achieved = static_cast<double>(all.size()) / wall;
    const double p50 = pct(all, 0.50), p99 = pct(all, 0.99);
    const bool ok = errors == 0 && static_cast<int>(all.size()) == total && p99 < 100.0 && achieved >= 0.95 * rate;
    std::printf("STEP rate=%d achieved=%.1f p50_ms=%.1f p99_ms=%.1f errors=%d done=%zu/%d server_cpu_ms=%.2f db_cpu_ms=%.2f %s\n",
                rate, achieved, p50, p99, errors.load(), all.size(), total, cpu_per_sync, db_per_sync, ok ? "ok" : "over");
    std::fflush(stdout);
    if (ok) {
      best = rate;
      ++ri;
      misses = 0;
    } else if (++misses == 2) {
      break;
    }
  }
  std::printf("SUSTAINED %d\n", best);
  return 0;
}
