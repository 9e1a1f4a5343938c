// send_command against peers that misbehave: nobody listening, a server that closes without a
// word, one that answers with something that is not JSON, one that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "control/client.h"
#include "control_env.h"

namespace hw::control {
namespace {

// A one-shot listener on a free loopback port that runs `serve` on the accepted socket.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this, serve] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        ::close(c);
      }
    });
  }
  ~OneShotPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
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
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') s += c;
  return s;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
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
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    Json r = send_command("status", std::nullopt, std::nullopt, 5.0, peer.port());
    EXPECT_EQ(r, Json::parse("{\"ok\": true, \"data\": {\"x\": \"\xc3\xa9\"}, \"extra\": 1}"));
  }
  EXPECT_EQ(got, "{\"action\": \"status\", \"password\": \"\", \"payload\": {}}");
  {
    OneShotPeer peer([&](int fd) {
      got = read_line(fd);
      ::send(fd, "{\"ok\": true}\n", 13, MSG_NOSIGNAL);
    });
    send_command("save_config", "p\xc3\xa4ss", Json{{"config", {{"a", 1}}}}, 5.0, peer.port());
  }
  EXPECT_EQ(got, "{\"action\": \"save_config\", \"password\": \"p\\u00e4ss\", \"payload\": {\"config\": {\"a\": 1}}}");
}

TEST_F(ClientTest, EveryFailureIsAReplyWithItsText) {
  Json refused = send_command("status", std::nullopt, std::nullopt, 2.0, free_port());
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "service not reachable (is it running?): Connection refused");

  {
    OneShotPeer peer([](int fd) { read_line(fd); });
    EXPECT_EQ(send_command("status", std::nullopt, std::nullopt, 5.0, peer.port()),
              Json::parse(R"({"ok": false, "error": "empty response"})"));
  }
  {
    OneShotPeer peer([](int fd) {
      read_line(fd);
      ::send(fd, "<html>\n", 7, MSG_NOSIGNAL);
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
