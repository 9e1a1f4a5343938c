#pragma once
// A time server for tests: answers SNTP requests on a loopback address with a time of our
// choosing, or in one of the ways a broken or hostile server does. Counts the requests it saw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hw::test {

class SntpResponder {
 public:
  enum class Kind {
    Agree,          // the true time
    Off,            // the true time plus `offset_s`
    Silent,         // reads the request, never answers
    ClientMode,     // sends the request back (mode 3, an echo or a reflector)
    Unsynced,       // leap indicator 3
    KissOfDeath,    // stratum 0 ("RATE")
    WrongOrigin,    // answers, but not our request (originate differs)
    NoTransmit,     // transmit time stamp zero
    Short,          // 20 bytes
  };

  // Binds `host`:`port` (port 0: any free one).
  SntpResponder(const std::string& host, int port, Kind kind, double offset_s = 0) : kind_(kind), offset_(offset_s) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SntpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SntpResponder(const SntpResponder&) = delete;
  SntpResponder& operator=(const SntpResponder&) = delete;

  int port() const { return port_; }
  int requests() const { return requests_.load(); }

  static std::uint64_t ntp_now(double shift_s) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    long double t = static_cast<long double>(ns) / 1e9L + 2208988800.0L + shift_s;
    auto secs = static_cast<std::uint64_t>(t);
    auto frac = static_cast<std::uint64_t>((t - static_cast<long double>(secs)) * 4294967296.0L);
    return (secs << 32) | frac;
  }

 private:
  static void put(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char in[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 48) continue;
      ++requests_;
      if (kind_ == Kind::Silent) continue;
      unsigned char out[48] = {};
      std::uint64_t rx = ntp_now(kind_ == Kind::Off ? offset_ : 0);
      out[0] = (0 << 6) | (4 << 3) | 4;  // no leap warning, version 4, server
      out[1] = 2;                         // stratum 2
      out[2] = 6;
      out[3] = static_cast<unsigned char>(-20);
      std::memcpy(out + 12, "\x7f\x00\x00\x01", 4);  // reference id
      put(out + 16, rx - (std::uint64_t{64} << 32));  // reference time: a minute ago
      std::memcpy(out + 24, in + 40, 8);               // originate: the client's transmit time
      put(out + 32, rx);
      put(out + 40, ntp_now(kind_ == Kind::Off ? offset_ : 0));
      size_t len = sizeof out;
      switch (kind_) {
        case Kind::ClientMode: std::memcpy(out, in, 48); break;
        case Kind::Unsynced: out[0] = static_cast<unsigned char>((3 << 6) | (4 << 3) | 4); break;
        case Kind::KissOfDeath:
          out[1] = 0;
          std::memcpy(out + 12, "RATE", 4);
          break;
        case Kind::WrongOrigin: out[31] ^= 0x5a; break;
        case Kind::NoTransmit: std::memset(out + 40, 0, 8); break;
        case Kind::Short: len = 20; break;
        default: break;
      }
      ::sendto(fd_, out, len, 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  Kind kind_;
  double offset_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace hw::test
