// send_command against peers that misbehave: nobody listening, a server that closes without a
// word, one that answers with something that is not JSON, one that never answers.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "control/client.h"
#include "control_env.h"
#include "support/sockets.h"

#ifdef _WIN32
#include <asio/error.hpp>
#endif

namespace hw::control {
namespace {

using test::close_socket;
using test::open_socket;
using test::recv_bytes;
using test::send_bytes;

// A one-shot listener on a free loopback port that runs `serve` on the accepted socket.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::function<void(int)> serve) {
    fd_ = open_socket(AF_INET, SOCK_STREAM);
    sockaddr_in a = test::loopback_v4(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this, serve] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        close_socket(c);
      }
    });
  }
  ~OneShotPeer() {
    // Ends an accept that nobody connected to. Windows does not wake an accept on shutdown, only
    // on the socket's close, so the close comes first there.
#ifdef _WIN32
    close_socket(fd_);
    thread_.join();
#else
    test::shutdown_both(fd_);
    thread_.join();
    close_socket(fd_);
#endif
  }
  int port() const { return port_; }
  std::string received;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string read_line(int fd) {
  std::string s;
  char c;
  while (recv_bytes(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

int free_port() {
  int fd = open_socket(AF_INET, SOCK_STREAM);
  sockaddr_in a = test::loopback_v4(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close_socket(fd);
  return ntohs(a.sin_port);
}

struct ClientTest : ::testing::Test {
  void SetUp() override { test::use_test_constants(); }
};

TEST_F(ClientTest, SendsTheThreeKeysInOrderAndReturnsTheReplyAsItCame) {
  std::string got;
  {
    OneShotPeer peer([&](int fd) {
      got = read_line(fd);
      std::string reply = "{\"ok\": true, \"data\": {\"x\": \"\\u00e9\"}, \"extra\": 1}\n";
      send_bytes(fd, reply.data(), reply.size());
    });
    Json r = send_command("status", std::nullopt, std::nullopt, 5.0, peer.port());
    EXPECT_EQ(r, Json::parse("{\"ok\": true, \"data\": {\"x\": \"\xc3\xa9\"}, \"extra\": 1}"));
  }
  EXPECT_EQ(got, "{\"action\": \"status\", \"password\": \"\", \"payload\": {}}");
  {
    OneShotPeer peer([&](int fd) {
      got = read_line(fd);
      send_bytes(fd, "{\"ok\": true}\n", 13);
    });
    send_command("save_config", "p\xc3\xa4ss", Json{{"config", {{"a", 1}}}}, 5.0, peer.port());
  }
  EXPECT_EQ(got, "{\"action\": \"save_config\", \"password\": \"p\\u00e4ss\", \"payload\": {\"config\": {\"a\": 1}}}");
}

TEST_F(ClientTest, EveryFailureIsAReplyWithItsText) {
  Json refused = send_command("status", std::nullopt, std::nullopt, 2.0, free_port());
  EXPECT_EQ(refused["ok"], false);
#ifdef _WIN32
  // The reason in the system's own words (Winsock's text for a refused connection).
  EXPECT_EQ(refused["error"], "service not reachable (is it running?): " +
                                  asio::error_code(asio::error::connection_refused).message());
#else
  EXPECT_EQ(refused["error"], "service not reachable (is it running?): Connection refused");
#endif

  {
    OneShotPeer peer([](int fd) { read_line(fd); });
    EXPECT_EQ(send_command("status", std::nullopt, std::nullopt, 5.0, peer.port()),
              Json::parse(R"({"ok": false, "error": "empty response"})"));
  }
  {
    OneShotPeer peer([](int fd) {
      read_line(fd);
      send_bytes(fd, "<html>\n", 7);
    });
    Json r = send_command("status", std::nullopt, std::nullopt, 5.0, peer.port());
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_EQ(r["error"].get<std::string>().find("service not reachable"), std::string::npos);
  }
  {
    OneShotPeer peer([](int fd) {
      read_line(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    auto t0 = std::chrono::steady_clock::now();
    Json r = send_command("status", std::nullopt, std::nullopt, 0.5, peer.port());
    EXPECT_EQ(r, Json::parse(R"({"ok": false, "error": "service not reachable (is it running?): timed out"})"));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.4);
  }
}

}  // namespace
}  // namespace hw::control
