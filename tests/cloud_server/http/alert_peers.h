#pragma once
// The far ends of alert delivery, real enough for libcurl to talk to: an SMTP sink that speaks
// the protocol's plain form (EHLO, MAIL, RCPT, DATA, QUIT) and a webhook receiver that reads one
// HTTP/1.1 request per connection. Both listen on a free loopback port, and both can be "down" at
// first: the port is bound but not listening, so connections are refused until open() is called.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hw::cloud_server::test {

class LoopbackPeer {
 public:
  explicit LoopbackPeer(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) open();
  }
  virtual ~LoopbackPeer() { close_peer(); }

  std::uint16_t port() const { return port_; }

  void open() {
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen");
    thread_ = std::thread([this] { loop(); });
  }

 protected:
  // Serves one accepted connection; returns when it is done.
  virtual void serve(int fd) = 0;

  // Stops the accept loop; derived destructors call it before their members go.
  void close_peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One line ending in CRLF (without it); false when the peer went quiet or away.
  static bool read_line(int fd, std::string& buffer, std::string& line) {
    for (;;) {
      const size_t at = buffer.find("\r\n");
      if (at != std::string::npos) {
        line = buffer.substr(0, at);
        buffer.erase(0, at + 2);
        return true;
      }
      if (!read_more(fd, buffer)) return false;
    }
  }

  static bool read_more(int fd, std::string& buffer) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
    return true;
  }

  static void send_all(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Mail {
  std::string from;
  std::vector<std::string> to;
  std::string data;  // headers and body as received (CRLF line ends, dot-stuffing undone)
};

class SmtpSink : public LoopbackPeer {
 public:
  // greeting_delay: a slow server, so that a delivery takes long enough for two senders to overlap.
  explicit SmtpSink(bool listening = true, std::chrono::milliseconds greeting_delay = {})
      : LoopbackPeer(listening), delay_(greeting_delay) {}
  ~SmtpSink() override { close_peer(); }

  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port()); }

  std::vector<Mail> mails() {
    std::lock_guard lock(mu_);
    return mails_;
  }
  // Waits until at least `n` mails came in; the mails then.
  std::vector<Mail> wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return mails_.size() >= n; });
    return mails_;
  }

 protected:
  void serve(int fd) override {
    std::string buf, line;
    Mail m;
    std::this_thread::sleep_for(delay_);
    send_all(fd, "220 sink.test ESMTP\r\n");
    while (read_line(fd, buf, line)) {
      std::string verb = line.substr(0, 4);
      std::transform(verb.begin(), verb.end(), verb.begin(), ::toupper);
      if (verb == "EHLO") {
        send_all(fd, "250-sink.test\r\n250-8BITMIME\r\n250 SIZE 1000000\r\n");
      } else if (verb == "HELO") {
        send_all(fd, "250 sink.test\r\n");
      } else if (verb == "MAIL") {
        m = Mail{};
        m.from = line.substr(line.find(':') + 1);
        send_all(fd, "250 OK\r\n");
      } else if (verb == "RCPT") {
        m.to.push_back(line.substr(line.find(':') + 1));
        send_all(fd, "250 OK\r\n");
      } else if (verb == "DATA") {
        send_all(fd, "354 go on\r\n");
        std::string data;
        bool ended = false;
        while (read_line(fd, buf, line)) {
          if (line == ".") {
            ended = true;
            break;
          }
          data += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
        }
        if (!ended) return;
        m.data = data;
        {
          std::lock_guard lock(mu_);
          mails_.push_back(m);
        }
        cv_.notify_all();
        send_all(fd, "250 queued\r\n");
      } else if (verb == "QUIT") {
        send_all(fd, "221 bye\r\n");
        return;
      } else if (verb == "RSET" || verb == "NOOP") {
        send_all(fd, "250 OK\r\n");
      } else {
        send_all(fd, "502 not here\r\n");
      }
    }
  }

 private:
  std::chrono::milliseconds delay_;
  std::vector<Mail> mails_;
};

struct Hook {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class WebhookReceiver : public LoopbackPeer {
 public:
  explicit WebhookReceiver(bool listening = true) : LoopbackPeer(listening) {}
  ~WebhookReceiver() override { close_peer(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/hourwarden"; }

  std::vector<Hook> hooks() {
    std::lock_guard lock(mu_);
    return hooks_;
  }
  std::vector<Hook> wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return hooks_.size() >= n; });
    return hooks_;
  }

 protected:
  void serve(int fd) override {
    std::string buf, line;
    Hook h;
    if (!read_line(fd, buf, line)) return;
    h.method = line.substr(0, line.find(' '));
    h.target = line.substr(line.find(' ') + 1);
    h.target = h.target.substr(0, h.target.find(' '));
    while (read_line(fd, buf, line) && !line.empty()) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      h.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const size_t length = h.headers.count("content-length") ? std::stoul(h.headers["content-length"]) : 0;
    while (buf.size() < length && read_more(fd, buf)) {
    }
    h.body = buf.substr(0, length);
    {
      std::lock_guard lock(mu_);
      hooks_.push_back(h);
    }
    cv_.notify_all();
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

 private:
  std::vector<Hook> hooks_;
};

}  // namespace hw::cloud_server::test
