#include "control/server.h"

#include <fmt/format.h>

#include <cstdio>

#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "control/reply.h"
#include "control/texts.h"
#include "foundation/config.h"
#include "foundation/listen_socket.h"
#include "foundation/log.h"

namespace hw::control {

using asio::ip::tcp;

namespace {
constexpr int LISTEN_BACKLOG = 128;

void log_handler_failure(const std::exception& e) {
  std::fprintf(stderr, "%s\n", fmt::format(control_text::HANDLER_FAILED, e.what()).c_str());
}
}  // namespace

// One client: read one line (within the time-out), hand the request to the server, write one
// reply line (within the time-out), close. Lives on the event loop thread only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { Reading, Working, Writing, Closed };

  Connection(ControlServer& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.io_) {
    ++server_.open_count_;
  }

  Phase phase() const { return phase_; }

  void start() {
    auto self = shared_from_this();
    pos_ = server_.connections_.insert(server_.connections_.end(), self);
    // A client that has not sent its whole line in time gets "bad request": the pending read
    // ends with operation_aborted and the reply is written as for any unreadable line.
    timer_.expires_after(server_.options_.io_timeout);
    timer_.async_wait([self](const asio::error_code& e) {
      if (e || self->phase_ != Phase::Reading) return;
      self->timed_out_ = true;
      asio::error_code ec;
      self->socket_.cancel(ec);
    });
    asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, server_.options_.max_request_bytes), '\n',
                           [self](const asio::error_code& e, size_t n) { self->on_read(e, n); });
  }

  // Sends the reply, or closes without one when there is none.
  void send(const std::optional<Json>& reply) {
    if (phase_ == Phase::Closed) return;
    if (!reply) return close();
    try {
      out_ = reply_line(*reply);
    } catch (const std::exception& e) {
      log_handler_failure(e);
      return close();
    }
    phase_ = Phase::Writing;
    auto self = shared_from_this();
    timer_.expires_after(server_.options_.io_timeout);
    timer_.async_wait([self](const asio::error_code& e) {
      if (!e) self->close();  // a client that does not read its reply gives its slot back
    });
    asio::async_write(socket_, asio::buffer(out_), [self](const asio::error_code&, size_t) {
      self->close();  // a failure to send is not reported anywhere
    });
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    asio::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    server_.connections_.erase(pos_);
    --server_.open_count_;
  }

 private:
  void on_read(const asio::error_code& e, size_t n) {
    if (phase_ != Phase::Reading) return;  // evicted meanwhile
    std::string line;
    if (!e) {
      line = buffer_.substr(0, n);
    } else if (e == asio::error::eof && !timed_out_) {
      line = buffer_;  // the stream ended without a line feed: what came is the request
    } else {
      return send(reply_error(control_text::BAD_REQUEST));
    }
    Json request;
    try {
      request = hw::json::parse(line);
    } catch (const std::exception&) {
      return send(reply_error(control_text::BAD_REQUEST));
    }
    phase_ = Phase::Working;
    timer_.cancel();
    auto self = shared_from_this();
    asio::io_context& io = server_.io_;
    asio::error_code e1, e2;
    const tcp::endpoint local = socket_.local_endpoint(e1), peer = socket_.remote_endpoint(e2);
    server_.dispatch(
        std::move(request),
        [self, &io](std::optional<Json> reply) {
          asio::post(io, [self, reply = std::move(reply)] { self->send(reply); });
        },
        local, peer);
  }

  ControlServer& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Phase phase_ = Phase::Reading;
  bool timed_out_ = false;
  std::string buffer_;
  std::string out_;
  std::list<std::weak_ptr<Connection>>::iterator pos_;
};

ControlServer::ControlServer(ReloadCallback on_config_reload, CloudLinkCallback on_cloud_link,
                             ControlServerOptions options)
    : handler_(std::move(on_config_reload), std::move(on_cloud_link), options.handler),
      options_(std::move(options)),
      scheduler_(options_.scheduler),
      acceptor_(io_),
      accept_retry_(io_) {
  handler_.set_starting(options_.starting);
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::bind_and_listen() {
  tcp::endpoint at(asio::ip::make_address(host_), static_cast<std::uint16_t>(requested_port_));
  acceptor_.open(at.protocol());
  // A restarted service binds again at once, and no other program may share the port (on
  // Windows that takes exclusive address use rather than reuse): the shared listener rule.
  if (std::error_code ec = net::prepare_listen_socket(
          static_cast<std::uintptr_t>(acceptor_.native_handle()), net::ListenKind::stream)) {
    throw std::system_error(ec, "socket options of the control listener");
  }
  acceptor_.bind(at);
  acceptor_.listen(LISTEN_BACKLOG);
  port_ = acceptor_.local_endpoint().port();
}

void ControlServer::try_bind() {
  try {
    bind_and_listen();
  } catch (const std::exception& e) {
    asio::error_code ec;
    acceptor_.close(ec);
    port_ = 0;
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    const bool held = se && se->code() == asio::error::address_in_use;
    // One line per change of reason, naming the program that holds the port where the
    // platform tells: not one every few seconds while it stays held.
    const std::string reason = held ? "held" : e.what();
    if (reason != last_bind_error_) {
      last_bind_error_ = reason;
      if (held) {
        auto holder = net::port_holder(static_cast<std::uint16_t>(requested_port_));
        notify(fmt::format(control_text::PORT_HELD_LOG, host_, requested_port_,
                           holder ? net::describe(*holder) : std::string("an unknown program"),
                           std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(options_.bind_retry).count())));
      } else {
        notify(fmt::format(control_text::START_FAILED, e.what()));
      }
    }
    accept_retry_.expires_after(options_.bind_retry);
    accept_retry_.async_wait([this](const asio::error_code& e2) {
      if (!e2) try_bind();
    });
    return;
  }
  last_bind_error_.clear();
  accept_next();
  notify(fmt::format(control_text::LISTENING, host_, port_.load()));
}

void ControlServer::start() {
  if (started_) return;
  started_ = true;
  const auto& c = config::constants();
  host_ = options_.host.empty() ? c.CONTROL_HOST : options_.host;
  requested_port_ = options_.port ? *options_.port : c.CONTROL_PORT;
  {
    std::lock_guard<std::mutex> lk(jobs_mutex_);
    stopping_ = false;
  }
  workers_.emplace_back([this] { password_worker(); });
  for (size_t i = 0; i < std::max<size_t>(options_.open_workers, 1); ++i)
    workers_.emplace_back([this] { open_worker(); });
  // The first attempt runs here, so that a free port is listening when start returns.
  try_bind();
  loop_thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        log_handler_failure(e);
      }
    }
  });
}

void ControlServer::stop() {
  io_.stop();
  if (loop_thread_.joinable()) loop_thread_.join();
  {
    std::lock_guard<std::mutex> lk(jobs_mutex_);
    stopping_ = true;
  }
  jobs_cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  {
    std::lock_guard<std::mutex> lk(jobs_mutex_);
    open_jobs_.clear();
    for (auto& [ticket, job] : password_jobs_) scheduler_.cancel(ticket);
    password_jobs_.clear();
  }
  asio::error_code ec;
  acceptor_.close(ec);
  port_ = 0;
  started_ = false;
}

void ControlServer::accept_next() {
  acceptor_.async_accept([this](const asio::error_code& e, tcp::socket socket) {
    if (e == asio::error::operation_aborted) return;
    if (e) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      accept_retry_.expires_after(std::chrono::milliseconds(50));
      accept_retry_.async_wait([this](const asio::error_code& e2) {
        if (!e2) accept_next();
      });
      return;
    }
    admit(std::move(socket));
    accept_next();
  });
}

void ControlServer::admit(tcp::socket socket) {
  if (open_count_.load() >= options_.max_connections) {
    // Full: make room by closing the oldest connection that is still silent. Idle connections
    // therefore cannot keep a real request (status, a password) out.
    std::shared_ptr<Connection> victim;
    for (auto& w : connections_) {
      auto c = w.lock();
      if (c && c->phase() == Connection::Phase::Reading) {
        victim = std::move(c);
        break;
      }
    }
    if (victim) {
      victim->close();
      ++evicted_;
    } else {
      // Every slot holds a request: the worst-standing waiting verification gives its slot up
      // (it is answered "too many password attempts"), so guessers cannot fill every slot.
      std::optional<VerifyScheduler::Ticket> dropped;
      {
        std::lock_guard<std::mutex> lk(jobs_mutex_);
        dropped = scheduler_.drop_worst(std::chrono::steady_clock::now());
      }
      if (!dropped || !drop_waiting(*dropped)) {
        asio::error_code ec;
        socket.close(ec);  // every slot holds a request being answered: this one is turned away
        return;
      }
    }
  }
  std::make_shared<Connection>(*this, std::move(socket))->start();
}

ClientId ControlServer::client_of(const tcp::endpoint& local, const tcp::endpoint& peer) {
  auto v4 = [](const tcp::endpoint& e) {
    return net::Endpoint4{e.address().is_v4() ? e.address().to_v4().to_uint() : 0u, e.port()};
  };
  std::optional<net::SocketHolder> who;
  try {
    who = options_.identify ? options_.identify(v4(local), v4(peer)) : net::identify_peer(v4(local), v4(peer));
  } catch (const std::exception&) {
    who.reset();
  }
  ClientId id;
  id.account = who && !who->account.empty() ? who->account : std::string("unknown");
  // The process when the kernel tells it; else the connection alone (each one its own client).
  id.process = who && who->pid ? fmt::format("pid:{}", *who->pid) : fmt::format("conn:{}", ++connection_seq_);
  return id;
}

bool ControlServer::drop_waiting(VerifyScheduler::Ticket ticket) {
  Job job;
  {
    std::lock_guard<std::mutex> lk(jobs_mutex_);
    auto it = password_jobs_.find(ticket);
    if (it == password_jobs_.end()) return false;
    job = std::move(it->second);
    password_jobs_.erase(it);
  }
  ++refused_;
  job.done(reply_error(control_text::TOO_MANY_ATTEMPTS));
  return true;
}

void ControlServer::dispatch(Json request, Done done, const tcp::endpoint& local, const tcp::endpoint& peer) {
  if (auto early = handler_.starting_reply(request)) {
    done(std::move(*early));  // nothing is verified or stored before the service is up
    return;
  }
  if (RequestHandler::is_open_action(request)) {
    {
      std::lock_guard<std::mutex> lk(jobs_mutex_);
      open_jobs_.push_back({std::move(request), std::move(done), {}});
    }
    jobs_cv_.notify_all();
    return;
  }
  ClientId client = client_of(local, peer);
  std::vector<VerifyScheduler::Ticket> dropped;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lk(jobs_mutex_);
    auto sub = scheduler_.submit(client, std::chrono::steady_clock::now());
    dropped = std::move(sub.dropped);
    // The dropped ones are answered below, outside the lock.
    if (sub.ticket) password_jobs_.emplace(*sub.ticket, Job{std::move(request), std::move(done), std::move(client)});
    else refused = true;
  }
  for (auto t : dropped) drop_waiting(t);
  if (refused) {
    ++refused_;
    done(reply_error(control_text::TOO_MANY_ATTEMPTS));  // answered without hashing anything
    return;
  }
  jobs_cv_.notify_all();
}

void ControlServer::open_worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lk(jobs_mutex_);
      jobs_cv_.wait(lk, [this] { return stopping_ || !open_jobs_.empty(); });
      if (stopping_) return;
      job = std::move(open_jobs_.front());
      open_jobs_.pop_front();
    }
    std::optional<Json> reply;
    try {
      reply = handler_.answer_open(job.request);
    } catch (const std::exception& e) {
      log_handler_failure(e);
    }
    job.done(std::move(reply));
  }
}

void ControlServer::password_worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lk(jobs_mutex_);
      for (;;) {
        if (stopping_) return;
        auto pick = scheduler_.pick(std::chrono::steady_clock::now());
        if (pick.ticket) {
          auto it = password_jobs_.find(*pick.ticket);
          if (it == password_jobs_.end()) continue;  // answered meanwhile
          job = std::move(it->second);
          password_jobs_.erase(it);
          break;
        }
        if (pick.wake_at) jobs_cv_.wait_until(lk, *pick.wake_at);
        else jobs_cv_.wait(lk);
      }
    }
    std::optional<Json> reply;
    bool failed = false;
    try {
      reply = handler_.answer_guarded(job.request, failed);
    } catch (const std::exception& e) {
      log_handler_failure(e);
    }
    ++verifications_;
    {
      std::lock_guard<std::mutex> lk(jobs_mutex_);
      scheduler_.record(job.client, failed, std::chrono::steady_clock::now());
    }
    if (!failed) {
      job.done(std::move(reply));
      continue;
    }
    ++failed_;
    // A wrong password is answered a second later, on the event loop's timer: the worker goes
    // on at once with whoever the scheduler lets in (a client with no failures, typically).
    auto timer = std::make_shared<asio::steady_timer>(io_, handler_.options().failure_delay);
    timer->async_wait([timer, done = std::move(job.done), reply = std::move(reply)](const asio::error_code&) mutable {
      done(std::move(reply));
    });
  }
}

}  // namespace hw::control
