#include "cloud_server/app/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "cloud_server/app/secrets.h"
#include "cloud_server/storage/views.h"
#include "foundation/json_text.h"
#include "foundation/log.h"

namespace hw::cloud_server {

namespace fs = std::filesystem;

namespace {

constexpr const char* CSP =
    "default-src 'self'; script-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'";
constexpr const char* NOT_BUILT_PAGE =
    "The owner page is not built. Build the web page into the web/owner folder beside hourwarden-cloud, or "
    "point --web-root at it.\n";
constexpr const char* PRUNE_JOB = "prune";
constexpr std::int64_t PRUNE_INTERVAL = 20 * 3600;  // nightly, whichever instance comes first

// Owner-API error codes beyond the device API's.
constexpr const char* NOT_SIGNED_IN = "not_signed_in";
constexpr const char* INVALID_CREDENTIALS = "invalid_credentials";
constexpr const char* CSRF_FAILED = "csrf_failed";
constexpr const char* SIGNUP_DISABLED = "signup_disabled";
constexpr const char* METHOD_NOT_ALLOWED = "method_not_allowed";
constexpr const char* PAYLOAD_TOO_LARGE = "payload_too_large";
constexpr const char* UNSUPPORTED_MEDIA_TYPE = "unsupported_media_type";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    size_t eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    out.emplace(key, value);
    start = amp + 1;
  }
  return out;
}

// A whole number in [lo, hi]; none when absent-looking, malformed or out of range.
std::optional<std::int64_t> parse_int(std::string_view s, std::int64_t lo, std::int64_t hi) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// Days since the epoch of a "YYYY-MM-DD" text; none unless it is a real date in that form.
std::optional<long> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = parse_int(s.substr(0, 4), 1970, 9999);
  auto m = parse_int(s.substr(5, 2), 1, 12);
  auto d = parse_int(s.substr(8, 2), 1, 31);
  if (!y || !m || !d) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(static_cast<int>(*y)), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd).time_since_epoch().count();
}

std::string date_text(long days) {
  using namespace std::chrono;
  year_month_day ymd{sys_days(std::chrono::days(days))};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The value of one cookie in a Cookie header; "" when absent.
std::string cookie_value(std::string_view header, std::string_view name) {
  size_t start = 0;
  while (start < header.size()) {
    size_t semi = header.find(';', start);
    if (semi == std::string_view::npos) semi = header.size();
    std::string item = trim(header.substr(start, semi - start));
    size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
    start = semi + 1;
  }
  return "";
}

// Code points in UTF-8 text (what a person counts as the password's length).
size_t utf8_chars(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool plausible_email(std::string_view e) {
  if (e.size() < 3 || e.size() > 254) return false;
  size_t at = e.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != std::string_view::npos)
    return false;
  return std::none_of(e.begin(), e.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

std::string content_type_of(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},       {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},               {".svg", "image/svg+xml"},
      {".png", "image/png"},                       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},                    {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},               {".webmanifest", "application/manifest+json"}};
  auto it = types.find(lower(p.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string json_text(const Json& v) {
  json::DumpOptions o;
  o.ensure_ascii = false;
  o.item_sep = ",";
  o.key_sep = ":";
  return json::dump(v, o);
}

}  // namespace

std::string url_origin(std::string_view url) {
  std::string u = lower(url);
  size_t scheme_end = u.find("://");
  if (scheme_end == std::string::npos) return "";
  std::string scheme = u.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return "";
  size_t host_end = u.find_first_of("/?#", scheme_end + 3);
  std::string authority = u.substr(scheme_end + 3, host_end == std::string::npos ? std::string::npos : host_end - scheme_end - 3);
  if (authority.empty() || authority.find('@') != std::string::npos) return "";
  // The default port is left out, as browsers do in Origin.
  if (scheme == "https" && authority.size() > 4 && authority.ends_with(":443")) authority.resize(authority.size() - 4);
  if (scheme == "http" && authority.size() > 3 && authority.ends_with(":80")) authority.resize(authority.size() - 3);
  return scheme + "://" + authority;
}

CloudApp::CloudApp(Storage& storage, AppSettings settings) : storage_(storage), settings_(std::move(settings)) {
  while (!settings_.public_url.empty() && settings_.public_url.back() == '/') settings_.public_url.pop_back();
  while (!settings_.base_path.empty() && settings_.base_path.back() == '/') settings_.base_path.pop_back();
  if (!settings_.base_path.empty() && settings_.base_path.front() != '/') settings_.base_path = "/" + settings_.base_path;
  if (!settings_.now) {
    settings_.now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (settings_.password_iterations <= 0) settings_.password_iterations = calibrate_password_iterations();
  decoy_record_ = hash_password(new_secret_hex(), settings_.password_iterations);
  origin_ = url_origin(settings_.public_url);
  secure_cookie_ = starts_with(lower(settings_.public_url), "https://");
  device_settings_.public_url = settings_.public_url;
  device_settings_.log = settings_.log;
  if (settings_.alerts) {
    AlertService* alerts = settings_.alerts;
    device_settings_.after_sync = [alerts](const Device& before, const SyncBatch& batch, std::int64_t now) {
      alerts->after_sync(before, batch, now);
    };
  }
}

void CloudApp::log(std::string_view line) const {
  if (settings_.log) settings_.log(line);
  else hw::notify(line);
}

std::uint64_t CloudApp::body_limit(std::string_view path) const {
  std::string_view p = path;
  if (!settings_.base_path.empty() && starts_with(p, settings_.base_path)) p.remove_prefix(settings_.base_path.size());
  if (p == "/api/v1/sync") return SYNC_BODY_LIMIT;
  if (starts_with(p, "/api/")) return API_BODY_LIMIT;
  return OTHER_BODY_LIMIT;
}

HttpResponse CloudApp::error(int status, std::string_view code, std::string_view message) const {
  HttpResponse r;
  r.status = status;
  r.body = json_text(error_reply(status, code, message).body);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.close = status == 413 || status == 431;  // the rest of such a request is never read
  return r;
}

namespace {

HttpResponse json_response(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.body = json_text(body);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

HttpResponse from_reply(const Reply& reply) {
  HttpResponse r = json_response(reply.status, reply.body);
  if (reply.retry_after) r.headers.emplace_back("Retry-After", std::to_string(*reply.retry_after));
  return r;
}

}  // namespace

HttpResponse CloudApp::handle(const HttpRequest& req) {
  std::int64_t now = settings_.now();
  std::string_view path = req.path;
  const std::string& prefix = settings_.base_path;
  if (!prefix.empty()) {
    if (path == prefix) {
      path = "/";
    } else if (starts_with(path, prefix) && path.size() > prefix.size() && path[prefix.size()] == '/') {
      path.remove_prefix(prefix.size());
    } else {
      return error(404, api_code::NOT_FOUND, "not found");
    }
  }
  try {
    if (starts_with(path, "/api/")) {
      if (starts_with(path, "/api/v1/owner/")) return owner_api(req, path, now);
      return device_api(req, path, now);
    }
    if (path == "/healthz") {
      if (req.method != "GET" && req.method != "HEAD") return error(405, METHOD_NOT_ALLOWED, "GET only");
      bool ok = storage_.healthy();
      HttpResponse r;
      r.status = ok ? 200 : 503;
      r.content_type = "text/plain; charset=utf-8";
      r.body = ok ? "ok\n" : "storage unavailable\n";
      r.headers.emplace_back("Cache-Control", "no-store");
      return r;
    }
    return static_page(req, path);
  } catch (const StorageError& e) {
    log(fmt::format("Storage failed while answering {} {}: {}", req.method, std::string(path.substr(0, 100)), e.what()));
    return error(503, api_code::UNAVAILABLE, "storage unavailable");
  }
}

// --- device API ------------------------------------------------------------------------------

namespace {

// The body as a JSON object, or the error reply that refuses it.
std::optional<HttpResponse> parse_body(const CloudApp& app, const HttpRequest& req, Json& out, bool empty_is_object) {
  if (req.body.empty() && empty_is_object) {
    out = Json::object();
    return std::nullopt;
  }
  std::string type = lower(req.header("content-type"));
  type = trim(type.substr(0, type.find(';')));
  if (type != "application/json")
    return app.error(415, UNSUPPORTED_MEDIA_TYPE, "the body must be application/json");
  try {
    out = json::parse(req.body);
  } catch (const std::exception&) {
    return app.error(400, api_code::BAD_REQUEST, "the body is not JSON, or nests too deep");
  }
  if (!out.is_object()) return app.error(400, api_code::BAD_REQUEST, "the body must be a JSON object");
  return std::nullopt;
}

}  // namespace

HttpResponse CloudApp::device_api(const HttpRequest& req, std::string_view path, std::int64_t now) {
  bool known = path == "/api/v1/pairings" || path == "/api/v1/pairings/token" || path == "/api/v1/sync";
  if (!known) return error(404, api_code::NOT_FOUND, "not found");
  if (req.method != "POST") return error(405, METHOD_NOT_ALLOWED, "POST only");
  Json body;
  if (auto refused = parse_body(*this, req, body, false)) return *refused;
  if (path == "/api/v1/pairings") return from_reply(pairings_start(storage_, body, req.address, now, device_settings_));
  if (path == "/api/v1/pairings/token") return from_reply(pairings_token(storage_, body, now, device_settings_));
  std::string auth = req.header("authorization");
  std::string token;
  if (lower(auth.substr(0, 7)) == "bearer ") token = trim(auth.substr(7));
  HttpResponse r = from_reply(sync(storage_, token, body, req.address, now, device_settings_));
  return r;
}

// --- owner API -------------------------------------------------------------------------------

struct CloudApp::Ctx {
  const HttpRequest& req;
  std::int64_t now;
  std::optional<Session> session;
  std::optional<Owner> owner;
};

HttpResponse CloudApp::owner_api(const HttpRequest& req, std::string_view path, std::int64_t now) {
  auto parts = split_path(path.substr(std::string_view("/api/v1/owner/").size()));
  const std::string& m = req.method;
  bool state_change = m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH";
  // A browser names the page's origin; a request from any other site is refused before anything.
  if (state_change) {
    std::string origin = req.header("origin");
    if (!origin.empty() && lower(origin) != origin_) return error(403, CSRF_FAILED, "request from another origin");
  }
  auto limited = [&](const RateDecision& d) {
    HttpResponse r = error(429, api_code::RATE_LIMITED, "too many requests; try again later");
    r.headers.emplace_back("Retry-After", std::to_string(std::max<std::int64_t>(1, d.retry_after)));
    return r;
  };
  auto session_cookie = [&](const std::string& value, std::int64_t max_age) {
    std::string c = fmt::format("{}={}; Path={}/; Max-Age={}; HttpOnly; SameSite=Strict", SESSION_COOKIE, value,
                                settings_.base_path, max_age);
    if (secure_cookie_) c += "; Secure";
    return c;
  };
  auto start_session = [&](const Owner& owner, int status) {
    std::string value = new_secret_hex();
    Session s;
    s.id_hash = sha256_hex(value);
    s.owner_id = owner.id;
    s.csrf_token = new_secret_hex();
    s.created_at = now;
    s.last_seen_at = now;
    s.expires_at = now + SESSION_IDLE_SECONDS;
    storage_.create_session(s);
    HttpResponse r = json_response(status, Json{{"owner", owner_view(owner)}, {"csrf_token", s.csrf_token}});
    r.headers.emplace_back("Set-Cookie", session_cookie(value, SESSION_IDLE_SECONDS));
    return r;
  };

  // --- sign-up and login: no session yet -------------------------------------------------------
  if (parts.size() == 1 && (parts[0] == "signup" || parts[0] == "login")) {
    if (m != "POST") return error(405, METHOD_NOT_ALLOWED, "POST only");
    bool signup = parts[0] == "signup";
    if (signup && !settings_.signup) return error(403, SIGNUP_DISABLED, "sign-up is switched off on this server");
    Json body;
    if (auto refused = parse_body(*this, req, body, false)) return *refused;
    Json email_j = json::member(body, "email"), password_j = json::member(body, "password");
    if (!email_j.is_string() || !password_j.is_string())
      return error(400, api_code::BAD_REQUEST, "email and password must be text");
    std::string email = lower(trim(email_j.get<std::string>()));
    std::string password = password_j.get<std::string>();
    if (password.size() > MAX_PASSWORD_BYTES) return error(400, api_code::BAD_REQUEST, "password too long");
    if (signup) {
      if (!plausible_email(email)) return error(400, api_code::BAD_REQUEST, "not an e-mail address");
      if (utf8_chars(password) < MIN_PASSWORD_CHARS)
        return error(400, api_code::BAD_REQUEST, "the password needs at least 10 characters");
      const auto& l = settings_.limits.signup_per_address;
      if (auto d = storage_.hit("signup:addr:" + req.address, l.window, l.limit, now); !d.allowed) return limited(d);
      auto owner = storage_.create_owner(email, hash_password(password, settings_.password_iterations), now);
      if (!owner) return error(409, api_code::CONFLICT, "this e-mail is already registered");
      log(fmt::format("Owner {} signed up", owner->id));
      return start_session(*owner, 201);
    }
    // Both counters move on every attempt, so neither one account nor one address can be guessed at.
    const auto& le = settings_.limits.login_per_email;
    const auto& la = settings_.limits.login_per_address;
    if (auto d = storage_.hit("login:addr:" + req.address, la.window, la.limit, now); !d.allowed) return limited(d);
    if (auto d = storage_.hit("login:email:" + sha256_hex(email), le.window, le.limit, now); !d.allowed)
      return limited(d);
    auto owner = storage_.find_owner_by_email(email);
    // An unknown e-mail costs the same hashing as a wrong password, so timing tells nothing.
    bool ok = verify_password(password, owner ? owner->password_hash : decoy_record_) && owner;
    if (!ok) return error(401, INVALID_CREDENTIALS, "wrong e-mail or password");
    if (password_record_iterations(owner->password_hash) < settings_.password_iterations)
      storage_.set_owner_password(owner->id, hash_password(password, settings_.password_iterations));
    return start_session(*owner, 200);
  }

  // --- everything else needs a session ---------------------------------------------------------
  std::string cookie = cookie_value(req.header("cookie"), SESSION_COOKIE);
  std::optional<Session> session;
  if (cookie.size() == 64) session = storage_.touch_session(sha256_hex(cookie), now, SESSION_IDLE_SECONDS);
  std::optional<Owner> owner;
  if (session) owner = storage_.find_owner(session->owner_id);
  if (!owner) return error(401, NOT_SIGNED_IN, "not signed in");
  if (state_change && !secrets_equal(req.header("x-csrf-token"), session->csrf_token))
    return error(403, CSRF_FAILED, "missing or wrong X-CSRF-Token");
  const std::int64_t me = owner->id;

  if (parts.size() == 1 && parts[0] == "session") {
    if (m != "GET") return error(405, METHOD_NOT_ALLOWED, "GET only");
    return json_response(200, Json{{"owner", owner_view(*owner)}, {"csrf_token", session->csrf_token}});
  }
  if (parts.size() == 1 && parts[0] == "logout") {
    if (m != "POST") return error(405, METHOD_NOT_ALLOWED, "POST only");
    storage_.delete_session(session->id_hash);
    HttpResponse r = json_response(204, Json::object());
    r.body.clear();
    r.content_type.clear();
    r.headers.emplace_back("Set-Cookie", session_cookie("", 0));
    return r;
  }

  // --- pairings by user code ---------------------------------------------------------------------
  if (parts.size() >= 2 && parts.size() <= 3 && parts[0] == "pairings") {
    bool read = parts.size() == 2;
    std::string_view action = read ? "" : parts[2];
    if (!read && action != "approve" && action != "deny") return error(404, api_code::NOT_FOUND, "not found");
    if (read ? m != "GET" : m != "POST") return error(405, METHOD_NOT_ALLOWED, read ? "GET only" : "POST only");
    HttpResponse r;
    auto finish = [&](HttpResponse res) {
      res.log_path = settings_.base_path + "/api/v1/owner/pairings/{code}" + (read ? "" : "/" + std::string(action));
      return res;
    };
    // Every look at a code counts: guessing is bounded per owner and per address.
    const auto& lo = settings_.limits.user_code_per_owner;
    const auto& la = settings_.limits.user_code_per_address;
    if (auto d = storage_.hit("usercode:owner:" + std::to_string(me), lo.window, lo.limit, now); !d.allowed)
      return finish(limited(d));
    if (auto d = storage_.hit("usercode:addr:" + req.address, la.window, la.limit, now); !d.allowed)
      return finish(limited(d));
    Json body = Json::object();
    if (!read)
      if (auto refused = parse_body(*this, req, body, true)) return finish(*refused);
    auto code = normalize_user_code(percent_decode(parts[1]));
    std::optional<Pairing> pairing;
    if (code) pairing = storage_.find_pairing_by_user_code(*code, now);
    // Decided by someone else: as good as unknown to this owner.
    if (pairing && pairing->owner_id && *pairing->owner_id != me) pairing.reset();
    if (!pairing) return finish(error(404, api_code::NOT_FOUND, "no pairing with this code"));
    if (read) return finish(json_response(200, Json{{"pairing", pairing_view(*pairing)}}));
    if (action == "approve") {
      std::optional<std::string> name;
      Json n = json::member(body, "name");
      if (!n.is_null()) {
        if (!n.is_string()) return finish(error(400, api_code::BAD_REQUEST, "name must be text"));
        std::string t = trim(n.get<std::string>());
        if (t.empty() || utf8_chars(t) > MAX_DEVICE_NAME)
          return finish(error(400, api_code::BAD_REQUEST, "name must be 1 to 100 characters"));
        name = t;
      }
      auto result = storage_.approve_pairing(pairing->id, me, name, now);
      if (result.outcome == Outcome::not_found) return finish(error(404, api_code::NOT_FOUND, "no pairing with this code"));
      if (result.outcome == Outcome::conflict || !result.pairing || !result.device)
        return finish(error(409, api_code::CONFLICT, "this pairing is no longer pending"));
      log(fmt::format("Owner {} approved a pairing: device {}", me, result.device->id));
      return finish(json_response(200, Json{{"pairing", pairing_view(*result.pairing)}, {"device", device_view(*result.device)}}));
    }
    auto result = storage_.deny_pairing(pairing->id, me, now);
    if (result.outcome == Outcome::not_found) return finish(error(404, api_code::NOT_FOUND, "no pairing with this code"));
    if (result.outcome == Outcome::conflict || !result.pairing)
      return finish(error(409, api_code::CONFLICT, "this pairing is no longer pending"));
    return finish(json_response(200, Json{{"pairing", pairing_view(*result.pairing)}}));
  }

  // --- alerts of all the owner's machines ---------------------------------------------------------
  if (parts.size() == 1 && parts[0] == "alerts") {
    if (m != "GET") return error(405, METHOD_NOT_ALLOWED, "GET only");
    auto query = parse_query(req.query);
    std::optional<std::int64_t> limit = 50;
    if (auto it = query.find("limit"); it != query.end()) limit = parse_int(it->second, 1, 200);
    if (!limit) return error(400, api_code::BAD_REQUEST, "limit must be 1 to 200");
    Json alerts = Json::array();
    for (const auto& a : list_alerts(storage_, me, std::nullopt, static_cast<int>(*limit))) alerts.push_back(alert_view(a));
    return json_response(200, Json{{"alerts", alerts}});
  }

  // --- devices -----------------------------------------------------------------------------------
  if (parts.empty() || parts[0] != "devices") return error(404, api_code::NOT_FOUND, "not found");
  if (parts.size() == 1) {
    if (m != "GET") return error(405, METHOD_NOT_ALLOWED, "GET only");
    Json list = Json::array();
    for (const auto& d : storage_.list_devices(me)) list.push_back(device_view(d));
    return json_response(200, Json{{"devices", list}});
  }
  auto device_id = parse_int(parts[1], 1, (std::int64_t{1} << 53) - 1);
  std::optional<Device> device;
  if (device_id) device = storage_.get_device(me, *device_id);
  if (!device) return error(404, api_code::NOT_FOUND, "no such device");
  auto query = parse_query(req.query);
  auto q = [&](const char* key) -> std::optional<std::string> {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  auto bad = [&](std::string_view message) { return error(400, api_code::BAD_REQUEST, message); };
  long today = static_cast<long>(now >= 0 ? now / 86400 : (now - 86399) / 86400);
  auto date_param = [&](const char* key, long fallback) -> std::optional<long> {
    auto v = q(key);
    if (!v) return fallback;
    return parse_date(*v);
  };
  auto int_param = [&](const char* key, std::int64_t fallback, std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
    auto v = q(key);
    if (!v) return fallback;
    return parse_int(*v, lo, hi);
  };

  if (parts.size() == 2) {
    if (m == "GET") return json_response(200, Json{{"device", device_view(*device)}});
    if (m == "DELETE") {
      if (!storage_.revoke_device(me, device->id, now)) return error(404, api_code::NOT_FOUND, "no such device");
      log(fmt::format("Owner {} unlinked device {}", me, device->id));
      if (settings_.alerts) settings_.alerts->after_revoke(*device, now);
      HttpResponse r = json_response(204, Json::object());
      r.body.clear();
      r.content_type.clear();
      return r;
    }
    return error(405, METHOD_NOT_ALLOWED, "GET or DELETE only");
  }
  std::string_view what = parts[2];
  if (parts.size() == 3 && what != "commands") {
    if (m != "GET") return error(405, METHOD_NOT_ALLOWED, "GET only");
    if (what == "usage") {
      auto to = date_param("to", today);
      auto from = to ? date_param("from", *to - 29) : std::nullopt;
      if (!from || !to || *from > *to || *to - *from >= 400) return bad("from and to must be dates, at most 400 days apart");
      Json days = Json::array();
      for (const auto& d : storage_.usage_days(me, device->id, date_text(*from), date_text(*to)))
        days.push_back(usage_day_view(d));
      return json_response(200, Json{{"days", days}});
    }
    if (what == "apps") {
      auto date = date_param("date", today);
      if (!date) return bad("date must be YYYY-MM-DD");
      Json apps = Json::array();
      for (const auto& a : storage_.app_days(me, device->id, date_text(*date))) apps.push_back(app_day_view(a));
      return json_response(200, Json{{"apps", apps}});
    }
    if (what == "domains") {
      auto date = date_param("date", today);
      auto limit = int_param("limit", 100, 1, 500);
      if (!date || !limit) return bad("date must be YYYY-MM-DD and limit 1 to 500");
      Json domains = Json::array();
      for (const auto& d : storage_.domain_days(me, device->id, date_text(*date), static_cast<int>(*limit)))
        domains.push_back(domain_day_view(d));
      return json_response(200, Json{{"domains", domains}});
    }
    if (what == "events") {
      auto limit = int_param("limit", 50, 1, 200);
      std::optional<std::int64_t> before;
      if (auto b = q("before")) {
        before = parse_int(*b, 1, (std::int64_t{1} << 53) - 1);
        if (!before) return bad("before must be an event id");
      }
      if (!limit) return bad("limit must be 1 to 200");
      Json events = Json::array();
      for (const auto& e : storage_.events(me, device->id, before, static_cast<int>(*limit)))
        events.push_back(event_view(e));
      return json_response(200, Json{{"events", events}});
    }
    if (what == "alerts") {
      auto limit = int_param("limit", 50, 1, 200);
      if (!limit) return bad("limit must be 1 to 200");
      Json alerts = Json::array();
      for (const auto& a : list_alerts(storage_, me, device->id, static_cast<int>(*limit))) alerts.push_back(alert_view(a));
      return json_response(200, Json{{"alerts", alerts}});
    }
    return error(404, api_code::NOT_FOUND, "not found");
  }
  if (what != "commands") return error(404, api_code::NOT_FOUND, "not found");
  if (parts.size() == 3) {
    if (m == "GET") {
      auto limit = int_param("limit", 50, 1, 200);
      if (!limit) return bad("limit must be 1 to 200");
      Json commands = Json::array();
      for (const auto& c : storage_.list_commands(me, device->id, static_cast<int>(*limit)))
        commands.push_back(command_view(c));
      return json_response(200, Json{{"commands", commands}});
    }
    if (m != "POST") return error(405, METHOD_NOT_ALLOWED, "GET or POST only");
    if (device->revoked) return error(404, api_code::NOT_FOUND, "no such device");
    Json body;
    if (auto refused = parse_body(*this, req, body, false)) return *refused;
    CommandCheck check = check_owner_command(body, device->status, settings_.public_url, now);
    if (!check.command) return bad(check.error);
    auto result = storage_.queue_command(me, device->id, *check.command, now);
    if (result.outcome == Outcome::not_found || (!result.command && result.outcome == Outcome::ok))
      return error(404, api_code::NOT_FOUND, "no such device");
    if (result.outcome == Outcome::conflict) return error(409, api_code::CONFLICT, "this nonce was used before");
    log(fmt::format("Owner {} queued {} command {} for device {}", me, result.command->action, result.command->id,
                    device->id));
    return json_response(201, Json{{"command", command_view(*result.command)}});
  }
  if (parts.size() == 5 && parts[4] == "cancel") {
    if (m != "POST") return error(405, METHOD_NOT_ALLOWED, "POST only");
    auto command_id = parse_int(parts[3], 1, (std::int64_t{1} << 53) - 1);
    if (!command_id) return error(404, api_code::NOT_FOUND, "no such command");
    auto result = storage_.cancel_command(me, device->id, *command_id, now);
    if (result.outcome == Outcome::not_found || !result.command) return error(404, api_code::NOT_FOUND, "no such command");
    if (result.outcome == Outcome::conflict) return error(409, api_code::CONFLICT, "this command can no longer be cancelled");
    return json_response(200, Json{{"command", command_view(*result.command)}});
  }
  return error(404, api_code::NOT_FOUND, "not found");
}

// --- the owner's page ------------------------------------------------------------------------

HttpResponse CloudApp::static_page(const HttpRequest& req, std::string_view path) {
  fs::path file;
  if (path == "/" || path == "/index.html") {
    file = "index.html";
  } else if (path == "/pair") {
    file = "pair.html";
  } else if (starts_with(path, "/assets/")) {
    std::string rest = percent_decode(path.substr(1));
    // Only plain names below assets/: no parent steps, no hidden files, no odd bytes.
    for (auto seg : split_path(rest))
      if (seg.empty() || seg.front() == '.' ||
          std::any_of(seg.begin(), seg.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\\'; }))
        return error(404, api_code::NOT_FOUND, "not found");
    file = rest;
  } else {
    return error(404, api_code::NOT_FOUND, "not found");
  }
  if (req.method != "GET" && req.method != "HEAD") return error(405, METHOD_NOT_ALLOWED, "GET only");
  HttpResponse r;
  r.headers = {{"Content-Security-Policy", CSP},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"},
               {"X-Frame-Options", "DENY"}};
  std::error_code ec;
  if (settings_.web_root.empty() || !fs::is_directory(settings_.web_root, ec)) {
    r.status = 503;
    r.content_type = "text/plain; charset=utf-8";
    r.body = NOT_BUILT_PAGE;
    return r;
  }
  fs::path full = settings_.web_root / file;
  if (file == "pair.html" && !fs::is_regular_file(full, ec)) full = settings_.web_root / "index.html";
  // A link inside the folder must not lead out of it.
  fs::path root = fs::weakly_canonical(settings_.web_root, ec);
  fs::path real = fs::weakly_canonical(full, ec);
  auto rel = real.lexically_relative(root);
  if (ec || rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(real, ec)) {
    HttpResponse nf = error(404, api_code::NOT_FOUND, "not found");
    for (auto& h : r.headers) nf.headers.push_back(h);
    return nf;
  }
  std::ifstream in(real, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  r.status = 200;
  r.content_type = content_type_of(real);
  r.body = req.method == "HEAD" ? std::string() : body.str();
  r.headers.emplace_back("Cache-Control", starts_with(path, "/assets/") ? "public, max-age=300" : "no-cache");
  return r;
}

// --- periodic work ---------------------------------------------------------------------------

bool CloudApp::run_prune_if_due() {
  try {
    JobLock lock = storage_.try_job_lock(PRUNE_JOB);
    if (!lock) return false;
    std::int64_t now = settings_.now();
    if (!storage_.claim_job_run(PRUNE_JOB, now, PRUNE_INTERVAL)) return false;
    PruneCounts c = storage_.prune(now, settings_.retention);
    log(fmt::format("Pruned {} day rows, {} events, {} sessions, {} pairings, {} rate windows; {} commands expired",
                    c.day_rows, c.events, c.sessions, c.pairings, c.rate_windows, c.commands_expired));
    return true;
  } catch (const StorageError& e) {
    log(fmt::format("Prune failed: {}", e.what()));
    return false;
  }
}

}  // namespace hw::cloud_server
