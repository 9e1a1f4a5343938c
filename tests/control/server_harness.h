#pragma once
// A running ControlServer on a free loopback port over a temporary install, with callbacks that
// record their calls, and a raw socket client that is not our own send_command.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/client.h"
#include "control/server.h"
#include "control_env.h"
#include "support/sockets.h"

namespace hw::test {

using Json = hw::json::Json;
using SteadyClock = std::chrono::steady_clock;

// Sends `bytes` (nothing when empty), then reads to the end of the stream; waits at most
// `guard_ms` in all. The descriptor is closed at the end.
struct RawReply {
  std::string bytes;
  double seconds = 0;
};

inline int raw_connect(int port) {
  int fd = open_socket(AF_INET, SOCK_STREAM);
  sockaddr_in a = loopback_v4(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close_socket(fd);
    return -1;
  }
  return fd;
}

inline RawReply raw_exchange(int port, const std::string& bytes, int guard_ms = 15000, bool half_close = false) {
  RawReply r;
  auto t0 = SteadyClock::now();
  int fd = raw_connect(port);
  if (fd < 0) return r;
  if (!bytes.empty()) (void)!send_bytes(fd, bytes.data(), bytes.size());
  if (half_close) shutdown_write(fd);
  char buf[4096];
  while (true) {
    int left = guard_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count());
    if (left <= 0 || !wait_readable(fd, left)) break;
    ssize_t n = recv_bytes(fd, buf, sizeof buf);
    if (n <= 0) break;
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  close_socket(fd);
  r.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return r;
}

class ServerTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    start_server(control::ControlServerOptions{});
  }
  void TearDown() override {
    server_.reset();
    InstallTest::TearDown();
  }

  void start_server(control::ControlServerOptions o) {
    server_.reset();
    o.host = "127.0.0.1";
    o.port = 0;
    server_ = std::make_unique<control::ControlServer>(
        [this] {
          std::lock_guard<std::mutex> lk(m_);
          ++reloads_;
        },
        [this](const std::string& kind) {
          std::lock_guard<std::mutex> lk(m_);
          cloud_events_.push_back(kind);
        },
        o);
    server_->start();
    ASSERT_TRUE(server_->running());
  }

  Json send(const std::string& action, const std::string& password = "", Json payload = Json::object()) {
    return control::send_command(action, password, payload, 15.0, server_->port());
  }
  // The reply's error text, "" for an ok reply.
  std::string error_of(const Json& reply) {
    if (reply.value("ok", false)) return "";
    return reply.value("error", std::string("<no error>"));
  }
  int reloads() {
    std::lock_guard<std::mutex> lk(m_);
    return reloads_;
  }
  std::vector<std::string> cloud_events() {
    std::lock_guard<std::mutex> lk(m_);
    return cloud_events_;
  }
  void set_password(const std::string& pw) {
    Json r = send("set_password", "", {{"new_password", pw}});
    ASSERT_EQ(r, (Json{{"ok", true}}));
  }

  std::unique_ptr<control::ControlServer> server_;
  std::mutex m_;
  int reloads_ = 0;
  std::vector<std::string> cloud_events_;
};

}  // namespace hw::test
