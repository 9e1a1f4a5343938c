#pragma once
// What the cloud server answers: the device API (through device_api.h), the owner API (accounts,
// sessions, CSRF, rate limits and the owner's machines), /healthz and the owner's static page.
// Transport-free: HttpServer (http/server.h) hands it whole requests on its worker threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "cloud_server/alerts/alerts.h"
#include "cloud_server/device_api.h"
#include "cloud_server/http/server.h"
#include "cloud_server/storage/storage.h"

namespace hw::cloud_server {

inline constexpr std::uint64_t SYNC_BODY_LIMIT = 8 * 1024 * 1024;
inline constexpr std::uint64_t API_BODY_LIMIT = 256 * 1024;
inline constexpr std::uint64_t OTHER_BODY_LIMIT = 16 * 1024;
inline constexpr std::int64_t SESSION_IDLE_SECONDS = 30 * 86400;
inline constexpr const char* SESSION_COOKIE = "hw_session";
inline constexpr size_t MIN_PASSWORD_CHARS = 10;
inline constexpr size_t MAX_PASSWORD_BYTES = 1024;

// The limits on guessing: {window in seconds, requests allowed in it}.
struct RateLimit {
  std::int64_t window = 0;
  std::int64_t limit = 0;
};

struct RateLimits {
  RateLimit login_per_email{900, 10};
  RateLimit login_per_address{900, 50};
  RateLimit signup_per_address{3600, 10};
  RateLimit user_code_per_owner{600, 30};
  RateLimit user_code_per_address{600, 60};
};

struct AppSettings {
  // The URL owners and machines use, with the path prefix, no trailing "/".
  std::string public_url;
  // The path prefix ("" or "/hw"); requests outside it are not ours.
  std::string base_path;
  bool signup = true;
  std::filesystem::path web_root;  // the owner's page; missing: a page saying it is not built
  int password_iterations = 0;  // PBKDF2 rounds for new passwords; 0: measured at start (~100 ms)
  RateLimits limits;
  RetentionPolicy retention;
  // Seconds since the Unix epoch; the real clock unless a test moves time.
  std::function<std::int64_t()> now;
  // Log lines (storage failures, dropped items); hw::notify when empty.
  std::function<void(std::string_view)> log;
  // Alerts to the owner (alerts/alerts.h): told of every stored sync and of a machine removed.
  AlertService* alerts = nullptr;
};

class CloudApp {
 public:
  // The storage stays owned by the caller and must outlive the app.
  CloudApp(Storage& storage, AppSettings settings);

  HttpResponse handle(const HttpRequest& request);
  std::uint64_t body_limit(std::string_view path) const;
  HttpResponse error(int status, std::string_view code, std::string_view message) const;

  // The nightly prune, run once among all instances on one database; true when this call ran it.
  bool run_prune_if_due();

  const AppSettings& settings() const { return settings_; }
  // The origin (scheme://host[:port]) browsers name in Origin for this server.
  const std::string& public_origin() const { return origin_; }

 private:
  struct Ctx;
  HttpResponse device_api(const HttpRequest& req, std::string_view path, std::int64_t now);
  HttpResponse owner_api(const HttpRequest& req, std::string_view path, std::int64_t now);
  HttpResponse static_page(const HttpRequest& req, std::string_view path);
  void log(std::string_view line) const;

  Storage& storage_;
  AppSettings settings_;
  DeviceApiSettings device_settings_;
  std::string origin_;
  std::string decoy_record_;  // checked against when the e-mail is unknown, at today's cost
  bool secure_cookie_ = false;
};

// The origin of a URL, lower case: "https://Example.org:8443/hw" -> "https://example.org:8443";
// "" when it is not an http(s) URL.
std::string url_origin(std::string_view url);

}  // namespace hw::cloud_server
