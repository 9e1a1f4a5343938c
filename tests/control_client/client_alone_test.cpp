// The tray links send_command. This program is built from the client's source and the foundation
// alone, so a dependency of the client on anything of the service fails the build here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/client.h"

namespace {

TEST(ClientAlone, NeverFailsWithoutAService) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto r = hw::control::send_command("status", std::nullopt, std::nullopt, 1.0, ntohs(a.sin_port));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("service not reachable (is it running?): ", 0), 0u);
}

}  // namespace
