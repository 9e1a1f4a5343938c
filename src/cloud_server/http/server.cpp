#include "cloud_server/http/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace hw::cloud_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// A path for the log when the request never reached the handler: no query, bounded, printable.
std::string loggable_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::string out;
  for (char c : path.substr(0, 200)) out += (c > 0x20 && c < 0x7f) ? c : '?';
  return out.empty() ? "-" : out;
}

}  // namespace

std::string HttpRequest::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? std::string() : it->second;
}

const char* reason_phrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? "Status" : r.data();
}

std::optional<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  error_code ec;
  net::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return std::make_pair(host, static_cast<std::uint16_t>(port));
}

struct HttpServer::Impl {
  ServerOptions opt;
  BodyLimit body_limit;
  Handler handler;
  ErrorReply error_reply;
  std::atomic<size_t> open{0};  // before the context: sessions it destroys count themselves out

  // Declared first, destroyed last: every socket below belongs to it.
  net::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  std::unique_ptr<net::thread_pool> workers;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::mutex stop_mu;
  bool started = false;
  bool stopped = false;

  void accept();
  void log(const std::string& line) const {
    if (opt.log) opt.log(line);
  }
};

namespace {

// One connection, plain or TLS; requests on it are served one after another.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  template <class... Extra>
  Session(HttpServer::Impl& srv, tcp::socket&& socket, Extra&... extra)
      : srv_(srv), stream_(std::move(socket), extra...) {
    ++srv_.open;
    error_code ec;
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    peer_ = ec ? std::string("-") : ep.address().to_string();
  }
  ~Session() { --srv_.open; }

  void run() {
    auto self = this->shared_from_this();
    net::dispatch(stream_.get_executor(), [self] { self->begin(); });
  }

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }

  void begin() {
    if constexpr (kTls) {
      lowest().expires_after(srv_.opt.header_timeout);
      auto self = this->shared_from_this();
      stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
        if (ec) return;  // a failed handshake ends the connection
        self->read_header();
      });
    } else {
      read_header();
    }
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.header_limit));
    // The body's limit depends on the path, known only once the head is in (set in on_header).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The whole head must arrive within the time-out, however slowly its bytes trickle in.
    lowest().expires_after(srv_.opt.header_timeout);
    started_ = std::chrono::steady_clock::now();
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self](error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit)
        return refuse(413, "payload_too_large", "body too large", "-");
      if (ec == http::error::header_limit)
        return refuse(431, "bad_request", "request head too large", "-");
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
          ec == net::error::eof || ec == net::error::connection_reset)
        return close();
      return refuse(400, "bad_request", "malformed request", "-");
    }
    auto& req = parser_->get();
    target_ = std::string(req.target());
    method_ = std::string(req.method_string());
    std::string path = target_.substr(0, target_.find('?'));
    std::uint64_t limit = srv_.body_limit(path);
    // Known too big from its length: refused before a byte of it is read.
    if (auto length = parser_->content_length(); length && *length > limit)
      return refuse(413, "payload_too_large", "body too large", target_);
    parser_->body_limit(limit);
    if (parser_->is_done()) return dispatch();
    if (lower(std::string(req[http::field::expect])) == "100-continue") {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      lowest().expires_after(srv_.opt.write_timeout);
      auto self = this->shared_from_this();
      http::async_write(stream_, *cont, [self, cont](error_code ec, size_t) {
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    lowest().expires_after(srv_.opt.body_timeout);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->refuse(413, "payload_too_large", "body too large", self->target_);
      if (ec) return self->close();
      self->dispatch();
    });
  }

  void dispatch() {
    auto& req = parser_->get();
    HttpRequest r;
    r.method = method_;
    r.target = target_;
    size_t q = target_.find('?');
    r.path = target_.substr(0, q);
    r.query = q == std::string::npos ? "" : target_.substr(q + 1);
    for (const auto& f : req) {
      std::string name = lower(std::string(f.name_string()));
      auto [it, inserted] = r.headers.emplace(name, std::string(f.value()));
      if (!inserted) it->second += ", " + std::string(f.value());
    }
    r.body = std::move(req.body());
    r.address = peer_;
    if (srv_.opt.trust_proxy) {
      // The proxy appends the address it saw; what comes before it is the client's own say.
      std::string fwd = r.header("x-forwarded-for");
      if (!fwd.empty()) {
        std::string last = trim(std::string_view(fwd).substr(fwd.rfind(',') == std::string::npos ? 0 : fwd.rfind(',') + 1));
        error_code aec;
        auto a = net::ip::make_address(last, aec);
        if (!aec) r.address = a.to_string();
      }
    }
    r.secure = kTls;
    client_ = r.address;
    keep_alive_ = req.keep_alive();
    lowest().expires_never();  // the handler's time is not the client's
    auto self = this->shared_from_this();
    net::post(*srv_.workers, [self, r = std::move(r)]() mutable {
      HttpResponse res;
      try {
        res = self->srv_.handler(r);
      } catch (...) {
        res = self->srv_.error_reply(500, "internal_error", "internal error");
      }
      if (res.log_path.empty()) res.log_path = loggable_path(r.path);
      net::post(self->stream_.get_executor(),
                [self, res = std::move(res), method = r.method]() mutable { self->write(std::move(res), method); });
    });
  }

  void refuse(int status, std::string_view code, std::string_view message, const std::string& target) {
    HttpResponse res = srv_.error_reply(status, code, message);
    res.close = true;
    res.log_path = loggable_path(target);
    if (method_.empty()) method_ = "-";
    write(std::move(res), method_);
  }

  void write(HttpResponse res, const std::string& method) {
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(res.status));
    if (!res.content_type.empty()) out->set(http::field::content_type, res.content_type);
    for (auto& [name, value] : res.headers) out->insert(name, value);
    out->body() = std::move(res.body);
    if (method == "HEAD") out->body().clear();  // the head alone, as GET's would be
    bool keep = keep_alive_ && !res.close;
    out->keep_alive(keep);
    out->prepare_payload();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    srv_.log(fmt::format("HTTP {} {} {} {} ms ({})", method, res.log_path, res.status, ms.count(),
                         client_.empty() ? peer_ : client_));
    lowest().expires_after(srv_.opt.write_timeout);
    auto self = this->shared_from_this();
    http::async_write(stream_, *out, [self, out, keep](error_code ec, size_t) {
      if (ec || !keep) return self->close();
      self->buffer_.consume(0);
      self->method_.clear();
      self->client_.clear();
      self->read_header();
    });
  }

  void close() {
    error_code ec;
    if constexpr (kTls) {
      lowest().expires_after(std::chrono::seconds(1));
      auto self = this->shared_from_this();
      stream_.async_shutdown([self](error_code) { self->lowest().socket().close(); });
    } else {
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      lowest().socket().close(ec);
    }
  }

  HttpServer::Impl& srv_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  std::string client_;  // the request's client: the peer, or the trusted proxy's word for it
  std::string target_;
  std::string method_;
  bool keep_alive_ = false;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open()) return;  // stopping
      // Out of descriptors or the like: wait a little instead of spinning on the error.
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](error_code wec) {
        if (!wec) accept();
      });
      return;
    }
    if (open.load() >= opt.max_connections) {
      error_code ignored;
      socket.close(ignored);  // over the cap: closed at once, never queued
    } else if (tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), *tls)->run();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->run();
    }
    accept();
  });
}

HttpServer::HttpServer(ServerOptions options, BodyLimit body_limit, Handler handler, ErrorReply error_reply)
    : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  impl_->body_limit = std::move(body_limit);
  impl_->handler = std::move(handler);
  impl_->error_reply = std::move(error_reply);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  auto& m = *impl_;
  std::lock_guard lock(m.stop_mu);
  if (m.started) throw std::logic_error("server already started");
  if (m.opt.tls_cert_file.empty() != m.opt.tls_key_file.empty())
    throw std::runtime_error("--tls-cert and --tls-key go together");
  if (!m.opt.tls_cert_file.empty()) {
    m.tls.emplace(ssl::context::tls_server);
    m.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    error_code ec;
    m.tls->use_certificate_chain_file(m.opt.tls_cert_file, ec);
    if (ec) throw std::runtime_error("cannot read the TLS certificate " + m.opt.tls_cert_file + ": " + ec.message());
    m.tls->use_private_key_file(m.opt.tls_key_file, ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot read the TLS key " + m.opt.tls_key_file + ": " + ec.message());
  }
  error_code ec;
  auto address = net::ip::make_address(m.opt.host, ec);
  if (ec) throw std::runtime_error("not an address to listen on: " + m.opt.host);
  tcp::endpoint ep(address, m.opt.port);
  m.acceptor.open(ep.protocol(), ec);
  if (!ec) m.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) m.acceptor.bind(ep, ec);
  if (!ec) m.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", m.opt.host, m.opt.port, ec.message()));
  m.port = m.acceptor.local_endpoint().port();
  m.workers = std::make_unique<net::thread_pool>(static_cast<size_t>(std::max(1, m.opt.worker_threads)));
  m.accept();
  for (int i = 0; i < std::max(1, m.opt.io_threads); ++i) m.threads.emplace_back([&m] { m.ioc.run(); });
  m.started = true;
}

void HttpServer::stop() {
  auto& m = *impl_;
  std::lock_guard lock(m.stop_mu);
  if (!m.started || m.stopped) return;
  m.stopped = true;
  net::post(m.ioc, [&m] {
    error_code ignored;
    m.acceptor.close(ignored);
    m.accept_retry.cancel();
  });
  m.ioc.stop();
  for (auto& t : m.threads)
    if (t.joinable()) t.join();
  m.workers->stop();
  m.workers->join();
  m.workers.reset();  // handlers still queued drop their connections here, while the context lives
}

std::uint16_t HttpServer::port() const { return impl_->port; }
size_t HttpServer::open_connections() const { return impl_->open.load(); }

}  // namespace hw::cloud_server
