#include "foundation/config.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "foundation/atomic_file.h"
#include "foundation/config_update.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "foundation/tuning.h"

namespace hw::config {

namespace {

using text::trim;

std::string env_text(const char* name, const char* dflt) {
  const char* v = std::getenv((std::string("HOURWARDEN_") + name).c_str());
  std::string t = v ? trim(v) : "";
  return t.empty() ? dflt : t;
}

int env_int(const char* name, int dflt) {
  std::string var = std::string("HOURWARDEN_") + name;
  const char* raw = std::getenv(var.c_str());
  if (!raw) return dflt;
  std::string t = trim(raw);
  if (t.empty()) return dflt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  bool ok = i < t.size();
  for (size_t k = i; k < t.size() && ok; ++k) ok = t[k] >= '0' && t[k] <= '9';
  long long v = 0;
  if (ok) {
    errno = 0;
    v = std::strtoll(t.c_str(), nullptr, 10);
    ok = errno == 0 && v >= INT32_MIN && v <= INT32_MAX;
  }
  if (!ok) throw ConfigError(var + " must be an integer, got " + hw::json::literal(std::string_view(raw)));
  return static_cast<int>(v);
}

// A port override outside 1-65535 would wrap round when it reaches a socket (65589 is port 53).
int env_port(const char* name, int dflt) {
  int v = env_int(name, dflt);
  if (v < 1 || v > 65535) {
    std::string var = std::string("HOURWARDEN_") + name;
    const char* raw = std::getenv(var.c_str());
    throw ConfigError(var + " must be a port from 1 to 65535, got " +
                      hw::json::literal(std::string_view(raw ? raw : "")));
  }
  return v;
}

// A comma-separated list; blank items are left out.
std::vector<std::string> env_list(const char* name) {
  std::vector<std::string> out;
  std::string t = env_text(name, "");
  size_t start = 0;
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    if (comma == std::string::npos) comma = t.size();
    std::string item = trim(t.substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// Every set of constants handed out stays alive and unchanged for the rest of the process: a
// thread holding a reference from constants() never sees it change under it or freed, even when
// init_constants publishes a newer set (at start-up, or in tests). Sets are few, so keeping the
// old ones costs nothing worth mentioning.
std::mutex g_mutex;  // serialises publishing; reading takes no lock
std::vector<std::unique_ptr<const Constants>> g_published;
std::atomic<const Constants*> g_constants{nullptr};

// Publishes `c` for later readers; the caller holds g_mutex.
const Constants& publish_locked(Constants c) {
  g_published.push_back(std::make_unique<const Constants>(std::move(c)));
  g_constants.store(g_published.back().get(), std::memory_order_release);
  return *g_published.back();
}

}  // namespace

Constants load_constants() {
  Constants c;
  // No built-in cloud origin: Hourwarden Cloud is run by the machine's owner, so the address comes
  // from the pairing (the tray asks for it) or from HOURWARDEN_CLOUD_BASE_URL.
  c.CLOUD_BASE_URL = env_text("CLOUD_BASE_URL", "");
  c.HTTP_TIMEOUT_SEC = env_int("HTTP_TIMEOUT_SEC", 20);
  c.GITHUB_REPO = env_text("GITHUB_REPO", "corvane/hourwarden");
  c.R2_BASE_URL = env_text("R2_BASE_URL", "https://downloads.corvane.com/hourwarden");
  c.CONTROL_HOST = "127.0.0.1";
  c.CONTROL_PORT = env_port("CONTROL_PORT", 47654);
  c.PBKDF2_ITERATIONS = env_int("PBKDF2_ITERATIONS", 200000);
  c.DNS_PROXY_HOST = "127.0.0.1";
  c.DNS_PROXY_PORT = env_port("DNS_PROXY_PORT", 53);
  c.DNS_CACHE_MAX = env_int("DNS_CACHE_MAX", 512);
  c.DNS_CACHE_TTL_S = env_int("DNS_CACHE_TTL_S", 60);
  c.DNS_BYPASS_SIGNALS = env_int("DNS_BYPASS_SIGNALS", 1);
  c.DNS_UPSTREAMS = env_list("DNS_UPSTREAMS");
  c.RESOLV_CONF = env_text("RESOLV_CONF", "/etc/resolv.conf");
  return c;
}

const ServiceTuning& service_tuning() {
  static const ServiceTuning t{
      .HOSTS_FILE = env_text("HOSTS_FILE", "/etc/hosts"),
      .NTP_RETRY_SEC = env_int("NTP_RETRY_SEC", 60),
      .SYNC_INTERVAL_SEC = env_int("SYNC_INTERVAL_SEC", 60),
      .NTP_SERVERS = env_list("NTP_SERVERS"),
  };
  return t;
}

void init_constants() {
  Constants c = load_constants();
  std::lock_guard<std::mutex> lk(g_mutex);
  publish_locked(std::move(c));
}

const Constants& constants() {
  if (const Constants* c = g_constants.load(std::memory_order_acquire)) return *c;
  std::lock_guard<std::mutex> lk(g_mutex);
  if (const Constants* c = g_constants.load(std::memory_order_acquire)) return *c;
  return publish_locked(load_constants());
}

Json default_profile() {
  Json p = Json::object();
  p["DAILY_LIMIT_HOURS"] = 9;
  p["POMODORO_START"] = 55;
  p["BLOCK_START"] = "20:00";
  p["BLOCK_END"] = "07:00";
  return p;
}

Json defaults() {
  Json c = Json::object();
  c["mode"] = "normal";
  c["DNS_BLOCKLIST"] = Json::array();
  c["TRACK_WINDOW_TITLES"] = false;
  c["DNS_STATS"] = false;
  c["weekday"] = default_profile();
  Json we = default_profile();
  we["DAILY_LIMIT_HOURS"] = 4;
  c["weekend"] = we;
  return c;
}

bool enforcement_started(const Json& cfg) {
  if (!cfg.is_object()) return true;
  auto it = cfg.find(ENFORCEMENT_STARTED);
  return !(it != cfg.end() && it->is_boolean() && it->get<bool>() == false);
}

fs::path config_path() { return paths::SCRIPT_DIR() / "config.json"; }

Json read_config(const fs::path& path, bool quiet) {
  Json cfg = defaults();
  Json file;
  try {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      if (!quiet) notify("No config at " + path.string() + "; using defaults.");
      return cfg;
    }
    file = hw::json::parse(read_file(path));
  } catch (const std::exception& e) {
    notify("Config at " + path.string() + " is unusable (" + e.what() + "); using defaults.");
    return cfg;
  }
  if (!file.is_object()) {
    notify("Config at " + path.string() + " is not an object; using defaults.");
    return cfg;
  }
  for (auto it = file.begin(); it != file.end(); ++it) {
    const std::string& k = it.key();
    if ((k == "weekday" || k == "weekend") && it->is_object() && cfg[k].is_object()) {
      for (auto m = it->begin(); m != it->end(); ++m) cfg[k][m.key()] = m.value();
    } else {
      cfg[k] = it.value();
    }
  }
  return cfg;
}

Json read_config(bool quiet) { return read_config(config_path(), quiet); }

Json read_raw(const fs::path& path) {
  try {
    Json v = hw::json::parse(read_file(path));
    if (v.is_object()) return v;
  } catch (...) {
  }
  return Json::object();
}

Json read_raw() { return read_raw(config_path()); }

Json read_for_update(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) throw ConfigUnreadable(fmt::format(CONFIG_UNREADABLE, ec.message()));
  if (!exists) return Json::object();
  Json v;
  try {
    v = hw::json::parse(read_file(path));
  } catch (const std::exception& e) {
    throw ConfigUnreadable(fmt::format(CONFIG_UNREADABLE, e.what()));
  }
  if (!v.is_object()) throw ConfigUnreadable(CONFIG_NOT_OBJECT);
  return v;
}

Json read_for_update() { return read_for_update(config_path()); }

void write_config(const Json& cfg, const fs::path& path, int indent) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  write_file_atomic(path, hw::json::dump_file(cfg, indent), /*durable=*/true);
}

void write_config(const Json& cfg) { write_config(cfg, config_path()); }

}  // namespace hw::config
