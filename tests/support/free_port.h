#pragma once
// A port free on 127.0.0.1 for both UDP and TCP at the moment of asking, for tests that start a
// server of ours (the service's DNS and control ports, a fake upstream) on a port of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hw::test {

inline int free_loopback_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    int ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(t);
    ::close(u);
    if (ok == 0) return ntohs(a.sin_port);
  }
  return 0;
}

}  // namespace hw::test
