#include "control/client.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "control/texts.h"
#include "foundation/config.h"

namespace hw::control {

using asio::ip::tcp;

namespace {

Json failure(const std::string& error) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = error;
  return r;
}

std::mutex check_mutex;
ListenerCheck& check_override() {
  static ListenerCheck check;
  return check;
}

net::Endpoint4 endpoint4(const tcp::endpoint& e) {
  return net::Endpoint4{e.address().is_v4() ? e.address().to_v4().to_uint() : 0u, e.port()};
}

Json held_by_another_program(const net::ListenerVerdict& v) {
  Json r = failure(v.holder.pid ? fmt::format(control_text::PORT_HELD_PID, *v.holder.pid)
                                : std::string(control_text::PORT_HELD));
  r["error_key"] = control_text::PORT_HELD_KEY;
  if (v.holder.pid) r["holder_pid"] = *v.holder.pid;
  return r;
}

// A socket failure, time-outs included: the caller turns it into "service not reachable".
struct SocketFailure {
  std::string what;
};

// Runs the loop until `done` or the time-out; a time-out closes the socket and is a failure.
void run_step(asio::io_context& io, tcp::socket& s, bool& done, std::chrono::nanoseconds timeout) {
  io.restart();
  io.run_for(timeout);
  if (!done) {
    asio::error_code ec;
    s.close(ec);
    io.restart();
    io.run();  // lets the cancelled handler finish before its captures go away
    throw SocketFailure{"timed out"};
  }
}

}  // namespace

void set_listener_check(ListenerCheck check) {
  std::lock_guard<std::mutex> lk(check_mutex);
  check_override() = std::move(check);
}

Json send_command(const std::string& action, const std::optional<std::string>& password,
                  const std::optional<Json>& payload, double timeout_s, std::optional<int> port) {
  try {
    Json request = Json::object();
    request["action"] = action;
    request["password"] = password ? *password : std::string();
    request["payload"] = payload ? *payload : Json::object();
    const std::string line = hw::json::dump(request) + "\n";

    const auto& c = config::constants();
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_s));
    tcp::endpoint at(asio::ip::make_address(c.CONTROL_HOST), static_cast<std::uint16_t>(port ? *port : c.CONTROL_PORT));
    asio::io_context io;
    tcp::socket s(io);
    std::string reply;
    try {
      asio::error_code ec;
      bool done = false;
      s.async_connect(at, [&](const asio::error_code& e) {
        ec = e;
        done = true;
      });
      run_step(io, s, done, timeout);
      if (ec) throw SocketFailure{ec.message()};

      // Nothing is sent until the kernel says the service's account holds the other end.
      ListenerCheck check;
      {
        std::lock_guard<std::mutex> lk(check_mutex);
        check = check_override();
      }
      const auto local = endpoint4(s.local_endpoint()), remote = endpoint4(s.remote_endpoint());
      const net::ListenerVerdict verdict = check ? check(local, remote) : net::check_listener(local, remote);
      if (!verdict.trusted) {
        asio::error_code ignored;
        s.close(ignored);
        return held_by_another_program(verdict);
      }

      done = false;
      asio::async_write(s, asio::buffer(line), [&](const asio::error_code& e, size_t) {
        ec = e;
        done = true;
      });
      run_step(io, s, done, timeout);
      if (ec) throw SocketFailure{ec.message()};

      done = false;
      size_t n = 0;
      asio::async_read_until(s, asio::dynamic_buffer(reply), '\n', [&](const asio::error_code& e, size_t got) {
        ec = e;
        n = got;
        done = true;
      });
      run_step(io, s, done, timeout);
      if (ec && ec != asio::error::eof) throw SocketFailure{ec.message()};
      if (!ec) reply.resize(n);
    } catch (const SocketFailure& f) {
      return failure(fmt::format(control_text::NOT_REACHABLE, f.what));
    }
    if (reply.empty()) return failure(control_text::EMPTY_RESPONSE);
    return hw::json::parse(reply);
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("unknown error");
  }
}

}  // namespace hw::control
