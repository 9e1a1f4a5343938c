// The cloud client's exchange on Linux and macOS: HTTP/1.1 over Asio, TLS through OpenSSL, both
// of which the service has anyway, so a sync maps no further library into the service.
//
// One connection per request ("Connection: close"), driven on a private io_context by this
// thread alone: each step runs with its own time-out and is cancelled by closing the socket.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <functional>
#include <optional>

#include "cloud/http.h"
#include "cloud/http_reply.h"
#include "cloud/http_transfer.h"
#include "cloud/url.h"

namespace hw::cloud::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Far above any reply of the cloud API; a peer that sends more is not the cloud service.
constexpr size_t REPLY_MAX = 16 * 1024 * 1024;
constexpr size_t READ_CHUNK = 16384;

// A failure before the whole request went out: the cloud cannot have acted on it.
[[noreturn]] void network(const std::string& reason) {
  throw CloudError(fmt::format(http_text::NETWORK, reason));
}
// A failure after it went out: the request may or may not have taken effect.
[[noreturn]] void lost(const std::string& reason) {
  throw std::runtime_error(fmt::format(http_text::REPLY_LOST, reason));
}

class Connection {
 public:
  Connection(const Url& url, std::chrono::seconds limit) : url_(url), limit_(limit), resolver_(io_) {
    if (url.scheme == "https") {
      ctx_.emplace(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(ctx_->native_handle(), TLS1_2_VERSION);
      // The system's trust store, as OpenSSL is configured to find it (SSL_CERT_FILE and
      // SSL_CERT_DIR can point elsewhere).
      ctx_->set_default_verify_paths();
      ctx_->set_verify_mode(asio::ssl::verify_peer);
      tls_.emplace(io_, *ctx_);
    } else {
      plain_.emplace(io_);
    }
  }

  // Name, connection and TLS handshake, together within the time-out.
  void open() {
    const auto deadline = Clock::now() + limit_;
    const std::uint16_t port = *url_.effective_port();
    asio::error_code ec;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    asio::ip::address literal = asio::ip::make_address(url_.host, ec);
    const bool is_address = !ec;
    if (is_address) {
      endpoints.emplace_back(literal, port);
    } else {
      asio::ip::tcp::resolver::results_type found;
      bool ended = step(
          [&](auto done) {
            resolver_.async_resolve(url_.host, std::to_string(port),
                                    [&, done](const asio::error_code& e, asio::ip::tcp::resolver::results_type r) {
                                      found = std::move(r);
                                      done(e);
                                    });
          },
          deadline - Clock::now(), ec);
      if (!ended) network(fmt::format("resolving {} timed out after {} seconds", url_.host, limit_.count()));
      if (ec) network(fmt::format("could not resolve host {}: {}", url_.host, ec.message()));
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }

    bool ended = step(
        [&](auto done) {
          asio::async_connect(socket(), endpoints,
                              [done](const asio::error_code& e, const asio::ip::tcp::endpoint&) { done(e); });
        },
        deadline - Clock::now(), ec);
    if (!ended) network(fmt::format("connecting to {} port {} timed out after {} seconds", url_.host, port, limit_.count()));
    if (ec) network(fmt::format("could not connect to {} port {}: {}", url_.host, port, ec.message()));
    if (!tls_) return;

    SSL* ssl = tls_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_address) {
      // An address is checked against the certificate's IP entries; no name goes in the hello.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str()) != 1) network("bad address for TLS");
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), url_.host.size()) != 1 ||
          SSL_set_tlsext_host_name(ssl, url_.host.c_str()) != 1) {
        network("bad host name for TLS");
      }
    }
    ended = step([&](auto done) { tls_->async_handshake(asio::ssl::stream_base::client, done); },
                 deadline - Clock::now(), ec);
    if (!ended) network(fmt::format("the TLS handshake with {} timed out after {} seconds", url_.host, limit_.count()));
    if (ec) {
      std::string reason = fmt::format("TLS handshake with {} failed: {}", url_.host, ec.message());
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) reason += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      network(reason);
    }
  }

  // The whole request, or CloudError.
  void send(const std::string& request) {
    size_t sent = 0;
    while (sent < request.size()) {
      asio::error_code ec;
      size_t n = 0;
      bool ended = step(
          [&](auto done) {
            auto buffer = asio::buffer(request.data() + sent, request.size() - sent);
            auto handler = [&n, done](const asio::error_code& e, size_t k) {
              n = k;
              done(e);
            };
            if (tls_) tls_->async_write_some(buffer, handler);
            else plain_->async_write_some(buffer, handler);
          },
          limit_, ec);
      if (!ended) network(fmt::format("sending stalled for {} seconds", limit_.count()));
      if (ec) network(fmt::format("sending failed: {}", ec.message()));
      sent += n;
    }
  }

  HttpReply receive() {
    ReplyReader reader(REPLY_MAX);
    std::vector<char> chunk(READ_CHUNK);
    try {
      while (!reader.complete()) {
        asio::error_code ec;
        size_t n = 0;
        bool ended = step(
            [&](auto done) {
              auto buffer = asio::buffer(chunk);
              auto handler = [&n, done](const asio::error_code& e, size_t k) {
                n = k;
                done(e);
              };
              if (tls_) tls_->async_read_some(buffer, handler);
              else plain_->async_read_some(buffer, handler);
            },
            limit_, ec);
        if (!ended) lost(fmt::format("no data for {} seconds", limit_.count()));
        if (n > 0) reader.feed(std::string_view(chunk.data(), n));
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
          // Ended without a TLS close alert: the framing still says whether the reply is whole.
          reader.end_of_stream();
        } else if (ec) {
          lost(ec.message());
        }
      }
    } catch (const MalformedReply& e) {
      lost(e.what());
    }
    return {reader.status(), reader.body()};
  }

  void close() {
    asio::error_code ignored;
    socket().close(ignored);
  }

 private:
  asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

  // Runs one asynchronous step on the private loop. False when it did not end within `limit`:
  // the step is then cancelled (its socket closed) and ended before returning.
  template <class Start>
  bool step(Start start, Clock::duration limit, asio::error_code& ec) {
    bool done = false;
    start([&done, &ec](const asio::error_code& e) {
      done = true;
      ec = e;
    });
    io_.restart();
    if (limit > Clock::duration::zero()) io_.run_for(limit);
    if (done) return true;
    asio::error_code ignored;
    resolver_.cancel();
    socket().close(ignored);
    io_.restart();
    io_.run();
    return false;
  }

  const Url& url_;
  std::chrono::seconds limit_;
  asio::io_context io_;
  asio::ip::tcp::resolver resolver_;
  std::optional<asio::ssl::context> ctx_;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
  std::optional<asio::ip::tcp::socket> plain_;
};

std::string host_header(const Url& url) {
  std::string host = url.ipv6 ? "[" + url.host + "]" : url.host;
  // The port only when it is not the scheme's own.
  const std::uint16_t usual = url.scheme == "https" ? 443 : 80;
  if (url.port && *url.port != usual) host += ":" + std::to_string(*url.port);
  return host;
}

}  // namespace

HttpReply transfer(const std::string& url_text, const std::vector<std::string>& headers, const std::string& body,
                   std::chrono::seconds timeout) {
  std::optional<Url> url = parse_url(url_text);
  if (!url || (url->scheme != "https" && url->scheme != "http")) network(fmt::format("malformed URL: {}", url_text));
  // Credentials in the URL would be sent as Basic authentication; the cloud uses bearer tokens.
  if (url->has_userinfo) network(fmt::format("a user name in the URL is not supported: {}", url_text));

  std::string request = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n", url->target(), host_header(*url));
  for (const std::string& h : headers) request += h + "\r\n";
  request += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  request += body;

  Connection c(*url, timeout);
  c.open();
  c.send(request);
  HttpReply reply = c.receive();
  c.close();
  return reply;
}

}  // namespace hw::cloud::detail
