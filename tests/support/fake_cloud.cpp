#include "support/fake_cloud.h"

#include <asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "cloud/signing.h"
#include "crypto/canonical.h"
#include "crypto/crypto.h"

namespace hw::test {

namespace {

constexpr size_t MAX_HEAD = 64 * 1024;
constexpr size_t MAX_BODY = 16 * 1024 * 1024;
constexpr const char* PAIRINGS = "/api/v1/pairings";
constexpr const char* PAIRING_TOKEN = "/api/v1/pairings/token";
constexpr const char* SYNC = "/api/v1/sync";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string json_text(const Json& v) {
  json::DumpOptions o;
  o.ensure_ascii = false;
  return json::dump(v, o);
}

ScriptedReply json_reply(int status, const Json& body) {
  ScriptedReply r;
  r.status = status;
  r.body = json_text(body);
  return r;
}

ScriptedReply error_reply(int status, const std::string& code) {
  return json_reply(status, Json{{"error", Json{{"code", code}}}});
}

// Splits the head of a request into its request line and header lines; false when malformed.
bool parse_head(const std::string& head, RecordedRequest& r) {
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string::npos) return false;
    std::string name = h.substr(0, colon);
    std::string value = trim(h.substr(colon + 1));
    r.header_lines.emplace_back(name, value);
    std::string key = lower(name);
    auto it = r.headers.find(key);
    if (it == r.headers.end()) r.headers.emplace(key, value);
    else it->second += ", " + value;
  }
  return true;
}

}  // namespace

std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

struct PairingState {
  bool collected = false;
  bool expired = false;
};

struct FakeCloud::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  size_t connections = 0;
  std::deque<ScriptedReply> scripted;
  std::deque<Json> sync_replies;
  std::chrono::milliseconds hold{0};
  std::optional<std::string> token;
  // Pairing: codes handed out, and the approval (or refusal) the test gave.
  std::map<std::string, PairingState> pairings;
  std::string last_device_code, last_user_code;
  std::optional<Json> approval;  // {token, device: {id, name}}
  std::optional<std::string> denial;
  int next_pairing = 1;
  std::vector<Json> commands;  // queue_command: sent with every sync until acknowledged

  ScriptedReply route(RecordedRequest& r);
  void accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(FakeCloud::Impl& cloud, asio::ip::tcp::socket socket)
      : cloud_(cloud), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() { read_head(); }

 private:
  void read_head() {
    auto self = shared_from_this();
    asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, MAX_HEAD), "\r\n\r\n",
                           [self](std::error_code ec, size_t n) {
                             if (ec) return;
                             self->on_head(n);
                           });
  }

  void on_head(size_t head_size) {
    std::string head = buffer_.substr(0, head_size);
    buffer_.erase(0, head_size);
    if (!parse_head(head, request_)) return write(error_reply(400, "bad_request"));
    size_t length = 0;
    std::string cl = request_.header("content-length");
    if (!cl.empty()) {
      try {
        length = std::stoul(cl);
      } catch (const std::exception&) {
        return write(error_reply(400, "bad_request"));
      }
    }
    if (length > MAX_BODY) return write(error_reply(413, "too_large"));
    if (buffer_.size() >= length) return on_body(length);
    auto self = shared_from_this();
    asio::async_read(socket_, asio::dynamic_buffer(buffer_, MAX_BODY),
                     asio::transfer_exactly(length - buffer_.size()),
                     [self, length](std::error_code ec, size_t) {
                       if (ec) return;
                       self->on_body(length);
                     });
  }

  void on_body(size_t length) {
    request_.body = buffer_.substr(0, length);
    try {
      request_.json = json::parse(request_.body);
    } catch (const std::exception&) {
      request_.json = nullptr;
    }
    ScriptedReply reply;
    std::chrono::milliseconds hold{0};
    {
      std::lock_guard lock(cloud_.mu);
      reply = cloud_.route(request_);
      hold = cloud_.hold;
      cloud_.requests.push_back(request_);
    }
    cloud_.cv.notify_all();
    if (hold.count() <= 0) return write(std::move(reply));
    timer_.expires_after(hold);
    auto self = shared_from_this();
    timer_.async_wait([self, reply = std::move(reply)](std::error_code ec) mutable {
      if (ec) return;
      self->write(std::move(reply));
    });
  }

  void write(ScriptedReply reply) {
    if (reply.drop) {
      std::error_code ignored;
      socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
      return;
    }
    out_ = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
    if (!reply.content_type.empty()) out_ += fmt::format("Content-Type: {}\r\n", reply.content_type);
    for (const auto& [name, value] : reply.headers) out_ += fmt::format("{}: {}\r\n", name, value);
    out_ += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
    out_ += reply.body;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_), [self](std::error_code, size_t) {
      std::error_code ignored;
      self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

  FakeCloud::Impl& cloud_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::string buffer_;
  std::string out_;
  RecordedRequest request_;
};

}  // namespace

ScriptedReply FakeCloud::Impl::route(RecordedRequest& r) {
  bool is_sync = r.target == SYNC;
  if (is_sync) r.authorized = token && r.header("authorization") == "Bearer " + *token;
  if (!scripted.empty()) {
    ScriptedReply s = std::move(scripted.front());
    scripted.pop_front();
    return s;
  }
  if (r.method != "POST") return error_reply(405, "method_not_allowed");
  if (r.target == PAIRINGS) {
    // The shapes the real server gives: 64 hex digits, and XXXX-XXXX from the code alphabet.
    int n = next_pairing++;
    last_device_code = fmt::format("{:064x}", n);
    static constexpr const char* alphabet = "BCDFGHJKLMNPQRSTVWXZ";
    std::string letters;
    for (int i = 0, v = n; i < 8; ++i, v /= 20) letters.insert(letters.begin(), alphabet[v % 20]);
    last_user_code = letters.substr(0, 4) + "-" + letters.substr(4);
    pairings[last_device_code] = {};
    std::string uri = fmt::format("http://127.0.0.1:{}/pair", port);
    return json_reply(200, Json{{"device_code", last_device_code},
                                {"user_code", last_user_code},
                                {"verification_uri", uri},
                                {"verification_uri_complete", uri + "?code=" + last_user_code},
                                {"expires_in", 900},
                                {"interval", 5}});
  }
  if (r.target == PAIRING_TOKEN) {
    std::string code = r.json.is_object() ? json::to_text(json::member(r.json, "device_code")) : "";
    auto it = pairings.find(code);
    if (it == pairings.end()) return error_reply(400, "invalid_grant");
    if (denial) return error_reply(400, *denial);
    if (it->second.collected || it->second.expired) return error_reply(400, "expired_token");
    if (!approval) return error_reply(400, "authorization_pending");
    it->second.collected = true;
    return json_reply(200, *approval);
  }
  if (is_sync) {
    if (!r.authorized) return error_reply(401, "invalid_token");
    // Acks first, then every command not yet acknowledged goes out again (at least once).
    for (const auto& ack : json::member(r.json, "acks")) {
      Json id = json::member(ack, "id");
      std::erase_if(commands, [&](const Json& c) { return c["id"] == id; });
    }
    long long server_time =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (sync_replies.empty()) {
      Json listed = Json::array();
      for (const auto& c : commands)
        if (json::member(c, "expires_at").is_number() && c["expires_at"].get<long long>() > server_time)
          listed.push_back(c);
      return json_reply(200, Json{{"commands", listed}, {"server_time", server_time}});
    }
    Json reply = std::move(sync_replies.front());
    sync_replies.pop_front();
    return json_reply(200, reply);
  }
  return error_reply(404, "not_found");
}

void FakeCloud::Impl::accept() {
  acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) return;  // the acceptor was closed: the fake is stopping
    {
      std::lock_guard lock(mu);
      ++connections;
    }
    std::make_shared<Session>(*this, std::move(socket))->start();
    accept();
  });
}

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeCloud::~FakeCloud() {
  // Stopping the context drops every pending read, hold and write at once.
  asio::post(impl_->io, [impl = impl_.get()] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeCloud::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::uint16_t FakeCloud::port() const { return impl_->port; }

void FakeCloud::approve(const std::string& token, long long device_id, const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->approval = Json{{"token", token}, {"device", Json{{"id", device_id}, {"name", name}}}};
  impl_->token = token;
}

void FakeCloud::deny(const std::string& code) {
  std::lock_guard lock(impl_->mu);
  impl_->denial = code;
}

std::string FakeCloud::last_device_code() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_device_code;
}

std::string FakeCloud::last_user_code() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_user_code;
}

void FakeCloud::accept_token(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = token;
}

void FakeCloud::expire_pairings() {
  std::lock_guard lock(impl_->mu);
  for (auto& [code, state] : impl_->pairings) state.expired = true;
}

void FakeCloud::queue_command(const Json& command) {
  std::lock_guard lock(impl_->mu);
  impl_->commands.push_back(command);
}

void FakeCloud::queue_sync_reply(const Json& reply) {
  std::lock_guard lock(impl_->mu);
  impl_->sync_replies.push_back(reply);
}

void FakeCloud::queue_reply(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripted.push_back(std::move(reply));
}

void FakeCloud::queue_status(int status, const std::optional<std::string>& code) {
  queue_reply(code ? error_reply(status, *code) : json_reply(status, Json::object()));
}

void FakeCloud::queue_html(int status, const std::string& html) {
  ScriptedReply r;
  r.status = status;
  r.body = html;
  r.content_type = "text/html; charset=utf-8";
  queue_reply(std::move(r));
}

void FakeCloud::queue_redirect(int status, const std::string& location) {
  ScriptedReply r;
  r.status = status;
  r.content_type = "";
  r.headers = {{"Location", location}};
  queue_reply(std::move(r));
}

void FakeCloud::queue_drop() {
  ScriptedReply r;
  r.drop = true;
  queue_reply(std::move(r));
}

void FakeCloud::hold_replies(std::chrono::milliseconds hold) {
  std::lock_guard lock(impl_->mu);
  impl_->hold = hold;
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeCloud::syncs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.target == SYNC) out.push_back(r);
  return out;
}

bool FakeCloud::wait_for_syncs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                             [](const RecordedRequest& r) { return r.target == SYNC; })) >= n;
  });
}

size_t FakeCloud::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

Json sign_command(const std::string& password, const std::string& salt_hex, int iterations,
                  long long device_id, const Json& id, const std::string& action,
                  const std::string& nonce, long long expires_at, const Json& payload) {
  auto salt = crypto::from_hex(salt_hex);
  if (!salt) throw std::invalid_argument("salt is not hexadecimal: " + salt_hex);
  crypto::ByteVec key = crypto::pbkdf2_sha256(password, *salt, iterations);
  Json cmd = {{"id", id}, {"action", action}, {"nonce", nonce}, {"expires_at", expires_at}, {"payload", payload}};
  cmd["mac"] = crypto::command_mac(key, device_id, action, nonce, expires_at, payload);
  return cmd;
}

Json sign_set_policy(const std::string& password, const std::string& salt_hex, int iterations,
                     long long device_id, const std::string& nonce, long long expires_at,
                     const Json& payload, const Json& id) {
  return sign_command(password, salt_hex, iterations, device_id, id, "set_policy", nonce, expires_at, payload);
}

}  // namespace hw::test
