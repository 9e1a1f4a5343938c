#pragma once
// The cloud server's HTTP/1.1 front: Boost.Beast on Boost.Asio, plain or TLS. It owns the sockets
// and nothing else: every request is read whole (within its limits and time-outs), handed to the
// handler on a worker thread, and its reply written back. What a request means is the handler's
// business; the loops here stay thin so that a slow storage call never holds up the accept loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hw::cloud_server {

struct HttpRequest {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // as sent: path and query
  std::string path;                            // the target without its query
  std::string query;                           // after the "?", "" when none
  std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
  std::string body;
  std::string address;  // the client's address (X-Forwarded-For's last hop when the proxy is trusted)
  bool secure = false;  // came in over TLS

  std::string header(std::string_view lower_name) const;  // "" when absent
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // What the request log shows as the path ("" : the request's path). Handlers put placeholders
  // here for path segments that must not reach a log (pairing codes).
  std::string log_path;
  bool close = false;  // close the connection after this reply
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (see HttpServer::port)
  size_t max_connections = 512;  // beyond it, new connections are closed at once
  std::chrono::milliseconds header_timeout{10'000};  // the whole head of a request, first byte to last
  std::chrono::milliseconds body_timeout{30'000};    // the whole body
  std::chrono::milliseconds idle_timeout{30'000};    // between requests on a kept-alive connection
  std::chrono::milliseconds write_timeout{30'000};
  size_t header_limit = 16 * 1024;
  int io_threads = 1;
  int worker_threads = 4;
  // TLS: both set, or neither (plain HTTP, for a reverse proxy or loopback).
  std::string tls_cert_file;
  std::string tls_key_file;
  // Take the client's address from X-Forwarded-For (set by a reverse proxy we trust).
  bool trust_proxy = false;
  // Where one line per request goes (method, path, status, time); null: nowhere.
  std::function<void(const std::string&)> log;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // The largest body a request to this path may carry; larger ones get 413 unread.
  using BodyLimit = std::function<std::uint64_t(std::string_view path)>;
  // The reply for a request refused before it reached the handler (413, 400, 503 ...).
  using ErrorReply = std::function<HttpResponse(int status, std::string_view code, std::string_view message)>;

  HttpServer(ServerOptions options, BodyLimit body_limit, Handler handler, ErrorReply error_reply);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts the threads; throws std::runtime_error when it cannot.
  void start();
  // Closes the listener and every connection; waits for running handlers. Idempotent.
  void stop();
  std::uint16_t port() const;
  size_t open_connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "127.0.0.1:8080" / "[::1]:8080" / ":8080" (all addresses) into host and port; nothing when malformed.
std::optional<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text);

// The reason phrase of a status ("Not Found").
const char* reason_phrase(int status);

}  // namespace hw::cloud_server
