#pragma once
// The real server in-process: storage (SQLite in a temp folder, or the run's PostgreSQL), the app
// and the HTTP front on a free loopback port, with a clock the test can move and the log kept.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../backends.h"
#include "cloud_server/app/app.h"
#include "cloud_server/http/server.h"
#include "cloud_server/storage/driver.h"
#include "http_client.h"

namespace hw::cloud_server::test {

// A driver that passes everything to a real one until the test breaks it; then every use fails
// as a database that went away does.
class BreakableDriver : public sql::Driver {
 public:
  BreakableDriver(std::unique_ptr<sql::Driver> inner, std::shared_ptr<std::atomic<bool>> broken)
      : inner_(std::move(inner)), broken_(std::move(broken)) {}
  Backend backend() const override { return inner_->backend(); }
  sql::Lease acquire() override {
    if (*broken_) throw StorageError("storage: the database went away (made to fail by the test)");
    return inner_->acquire();
  }
  std::unique_ptr<sql::Connection> connect_dedicated() override {
    if (*broken_) throw StorageError("storage: the database went away (made to fail by the test)");
    return inner_->connect_dedicated();
  }
  void release(std::unique_ptr<sql::Connection> conn) noexcept override { inner_->release(std::move(conn)); }

 private:
  std::unique_ptr<sql::Driver> inner_;
  std::shared_ptr<std::atomic<bool>> broken_;
};

struct TestServerSetup {
  Backend backend = Backend::sqlite;
  std::string base_path;
  bool signup = true;
  std::string public_scheme = "http";  // "https": cookies must carry Secure
  ServerOptions http;                  // host/port/log are set by the fixture
  RateLimits limits;
};

class TestServer {
 public:
  explicit TestServer(TestServerSetup setup = {}) : setup_(std::move(setup)), db_(setup_.backend) {
    if (!db_.available()) return;
    broken_ = std::make_shared<std::atomic<bool>>(false);
    if (setup_.backend == Backend::sqlite) std::filesystem::create_directories(db_.target());
    std::unique_ptr<sql::Driver> driver =
        setup_.backend == Backend::sqlite
            ? sql::make_sqlite_driver((std::filesystem::path(db_.target()) / "cloud.sqlite3").string(), 4)
            : sql::make_postgres_driver(db_.target(), 4);
    storage_ = std::make_unique<Storage>(std::make_unique<BreakableDriver>(std::move(driver), broken_));
    ServerOptions opt = setup_.http;
    opt.host = "127.0.0.1";
    opt.port = 0;
    opt.log = [this](const std::string& line) { keep_log(line); };
    server_ = std::make_unique<HttpServer>(
        opt, [this](std::string_view p) { return app_.load()->body_limit(p); },
        [this](const HttpRequest& r) { return app_.load()->handle(r); },
        [this](int s, std::string_view c, std::string_view m) { return app_.load()->error(s, c, m); });
    // The port is known once listening; the app (which names its public URL) comes before the first request.
    server_->start();
    AppSettings s;
    s.public_url = setup_.public_scheme + "://127.0.0.1:" + std::to_string(server_->port()) + setup_.base_path;
    s.base_path = setup_.base_path;
    s.signup = setup_.signup;
    s.web_root = web_.path() / "owner";
    s.password_iterations = 2000;  // the measured ~100 ms cost has a test of its own
    s.limits = setup_.limits;
    s.now = [this] { return real_now() + offset_.load(); };
    s.log = [this](std::string_view line) { keep_log(std::string(line)); };
    owned_app_ = std::make_unique<CloudApp>(*storage_, s);
    app_.store(owned_app_.get());
  }
  ~TestServer() {
    if (server_) server_->stop();
  }

  bool available() const { return db_.available(); }
  const std::string& skip_reason() const { return db_.skip_reason(); }
  std::uint16_t port() const { return server_->port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string base_url() const { return origin() + setup_.base_path; }
  const std::string& base_path() const { return setup_.base_path; }
  Storage& storage() { return *storage_; }
  HttpServer& http() { return *server_; }
  CloudApp& app() { return *owned_app_; }
  const std::filesystem::path& web_root() const { return owned_app_->settings().web_root; }

  void advance(std::int64_t seconds) { offset_ += seconds; }
  std::int64_t now() const { return real_now() + offset_.load(); }
  // The database stops answering; SQLite through the driver, PostgreSQL by really cutting it off.
  void break_storage() {
    if (setup_.backend == Backend::postgres) db_.cut_off();
    *broken_ = true;
  }

  // The database answers again.
  void repair_storage() {
    if (setup_.backend == Backend::postgres) db_.restore();
    *broken_ = false;
  }

  std::vector<std::string> log() const {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // A request under the base path.
  Response call(std::string method, const std::string& path, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    r.path = setup_.base_path + path;
    r.body = body;
    r.headers = std::move(headers);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return send_request(port(), r);
  }

 private:
  static std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void keep_log(const std::string& line) {
    std::lock_guard lock(log_mu_);
    log_.push_back(line);
  }

  TestServerSetup setup_;
  TestDatabase db_;
  hw::test::TempDir web_;
  std::shared_ptr<std::atomic<bool>> broken_;
  std::unique_ptr<Storage> storage_;
  std::atomic<CloudApp*> app_{nullptr};
  std::unique_ptr<CloudApp> owned_app_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<std::int64_t> offset_{0};
  mutable std::mutex log_mu_;
  std::vector<std::string> log_;
};

// A signed-in owner as the page holds it: the session cookie and the CSRF token.
struct OwnerSession {
  std::int64_t id = 0;
  std::string email;
  std::string cookie;  // "hw_session=..."
  std::string csrf;
};

inline std::string session_cookie_of(const Response& r) {
  for (const auto& c : r.set_cookies)
    if (c.rfind("hw_session=", 0) == 0) return c.substr(0, c.find(';'));
  return "";
}

inline OwnerSession signup(TestServer& s, const std::string& email,
                           const std::string& password = "correct horse battery") {
  Response r = s.call("POST", "/api/v1/owner/signup", hw::json::dump(Json{{"email", email}, {"password", password}}));
  if (r.status != 201) throw std::runtime_error("sign-up failed: " + std::to_string(r.status) + " " + r.body);
  Json j = r.json();
  return {j["owner"]["id"].get<std::int64_t>(), email, session_cookie_of(r), j["csrf_token"].get<std::string>()};
}

// A request as the owner's page sends it: cookie, CSRF token and the page's own origin.
inline Response owner_call(TestServer& s, const OwnerSession& o, const std::string& method, const std::string& path,
                           const Json& body = nullptr) {
  std::vector<std::pair<std::string, std::string>> h = {
      {"Cookie", o.cookie}, {"X-CSRF-Token", o.csrf}, {"Origin", s.origin()}};
  return s.call(method, path, body.is_null() ? "" : hw::json::dump(body), h);
}

// A machine paired through the device API and approved by `owner`: {token, device: {id, name}}.
inline Json link_device(TestServer& s, const OwnerSession& owner, const std::string& name = "desk") {
  Response started = s.call("POST", "/api/v1/pairings",
                            hw::json::dump(Json{{"name", name}, {"platform", "linux"}, {"agent_version", "1.0"}}));
  if (started.status != 200) throw std::runtime_error("pairing start failed: " + started.body);
  Json st = started.json();
  Response approved = owner_call(s, owner, "POST",
                                 "/api/v1/owner/pairings/" + st["user_code"].get<std::string>() + "/approve",
                                 Json::object());
  if (approved.status != 200) throw std::runtime_error("approve failed: " + approved.body);
  Response token = s.call("POST", "/api/v1/pairings/token", hw::json::dump(Json{{"device_code", st["device_code"]}}));
  if (token.status != 200) throw std::runtime_error("token failed: " + token.body);
  return token.json();
}

}  // namespace hw::cloud_server::test
