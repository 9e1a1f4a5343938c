#pragma once
// The loopback control server: one JSON request line and one JSON reply line per TCP connection.
//
// Threads are fixed, whatever the load: one Asio event loop for every socket, a small pool for
// the actions that need no password, and one password worker. Password checks are serialised on
// that worker, which waits its second after every wrong password before it takes the next one:
// guessing over many parallel connections gets no more than about one failure per second in
// total and cannot take the CPU. Its queue is short; past it a request is refused at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "control/request_handler.h"

namespace hw::control {

struct ControlServerOptions {
  std::string host;                                 // empty: CONTROL_HOST
  std::optional<int> port;                          // none: CONTROL_PORT; 0: any free port
  std::chrono::milliseconds io_timeout{5000};       // to receive the request line; to send the reply
  size_t max_connections = 128;
  size_t max_waiting_verifications = 8;
  size_t open_workers = 2;
  size_t max_request_bytes = 1 << 20;
  HandlerOptions handler;
};

class Connection;

class ControlServer {
 public:
  explicit ControlServer(ReloadCallback on_config_reload = {}, CloudLinkCallback on_cloud_link = {},
                         ControlServerOptions options = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds and starts serving on background threads; returns at once. A failure to bind is
  // logged and leaves the server stopped (the service runs on without a control channel).
  void start();
  // Stops serving and joins every thread; never fails.
  void stop();

  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  const std::string& host() const { return host_; }

  // The parsed request to its reply (see RequestHandler::handle_request).
  Json handle_request(const Json& request) { return handler_.handle_request(request); }

  // Figures for tests and the flood bench.
  size_t open_connections() const { return open_count_.load(); }
  size_t evicted_connections() const { return evicted_.load(); }
  size_t verifications() const { return verifications_.load(); }
  size_t refused_attempts() const { return refused_.load(); }

 private:
  friend class Connection;
  using Done = std::function<void(std::optional<Json>)>;
  struct Job {
    Json request;
    Done done;
  };

  void bind_and_listen();
  void accept_next();
  void admit(asio::ip::tcp::socket socket);
  // Called on the event loop with a parsed request; the reply comes back through `done`.
  void dispatch(Json request, Done done);
  void open_worker();
  void password_worker();

  RequestHandler handler_;
  ControlServerOptions options_;
  std::string host_;
  int requested_port_ = 0;
  std::atomic<int> port_{0};

  // Open connections in order of arrival (event loop thread only).
  std::list<std::weak_ptr<Connection>> connections_;
  std::atomic<size_t> open_count_{0};
  std::atomic<size_t> evicted_{0};
  std::atomic<size_t> verifications_{0};
  std::atomic<size_t> refused_{0};

  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<Job> open_jobs_;
  std::deque<Job> password_jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;

  asio::io_context io_;  // before the sockets: outlives every socket and handler
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  std::thread loop_thread_;
};

}  // namespace hw::control
