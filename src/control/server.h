#pragma once
// The loopback control server: one JSON request line and one JSON reply line per TCP connection.
//
// Threads are fixed, whatever the load: one Asio event loop for every socket, a small pool for
// the actions that need no password, and one password worker. Password checks are serialised on
// that worker in the order VerifyScheduler gives: the client at the other end is told apart by
// account and process (from the kernel's socket table), clients without recent failures go
// first, failing ones wait longer each time, and after a failure the failing clients wait a
// second: guessing over many parallel connections gets about one verification a second in total
// and cannot take the CPU, and cannot keep the owner out either.
//
// The port is bound first thing at start-up, before the service is ready: `status` then says
// `"starting": true` and every other request gets "service is starting". A port that another
// program holds is tried again every few seconds, and the holder is named once in the log.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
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
#include "control/verify_scheduler.h"
#include "foundation/socket_table.h"

namespace hw::control {

struct ControlServerOptions {
  std::string host;                                 // empty: CONTROL_HOST
  std::optional<int> port;                          // none: CONTROL_PORT; 0: any free port
  std::chrono::milliseconds io_timeout{5000};       // to receive the request line; to send the reply
  size_t max_connections = 128;
  size_t open_workers = 2;
  size_t max_request_bytes = 1 << 20;
  std::chrono::milliseconds bind_retry{3000};       // a port held by another program is tried again
  bool starting = false;                            // answer as a service that is starting until set_ready
  SchedulerOptions scheduler;
  // Who is at the other end of a connection (null: the kernel's socket table, net::identify_peer).
  std::function<std::optional<net::SocketHolder>(const net::Endpoint4& local, const net::Endpoint4& peer)> identify;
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

  // Starts serving on background threads and returns at once. When the port cannot be bound
  // (another program holds it), that is logged once and the bind is tried again every
  // `bind_retry` until it succeeds.
  void start();
  // The service is up: every action is answered from now on.
  void set_ready() { handler_.set_starting(false); }
  bool starting() const { return handler_.starting(); }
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
  size_t failed_verifications() const { return failed_.load(); }

 private:
  friend class Connection;
  using Done = std::function<void(std::optional<Json>)>;
  struct Job {
    Json request;
    Done done;
    ClientId client;
  };

  void bind_and_listen();
  void try_bind();
  ClientId client_of(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer);
  void accept_next();
  void admit(asio::ip::tcp::socket socket);
  // Called on the event loop with a parsed request; the reply comes back through `done`.
  void dispatch(Json request, Done done, const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer);
  // Drops a waiting verification to make room, answering it "too many password attempts".
  bool drop_waiting(VerifyScheduler::Ticket ticket);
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
  std::atomic<size_t> failed_{0};
  std::atomic<std::uint64_t> connection_seq_{0};
  std::string last_bind_error_;  // logged once per change (event loop thread)
  bool started_ = false;

  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<Job> open_jobs_;
  VerifyScheduler scheduler_;
  std::map<VerifyScheduler::Ticket, Job> password_jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;

  asio::io_context io_;  // before the sockets: outlives every socket and handler
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  std::thread loop_thread_;
};

}  // namespace hw::control
