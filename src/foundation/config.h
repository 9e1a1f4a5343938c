#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/json_text.h"

namespace hw::config {

using Json = hw::json::Json;
namespace fs = std::filesystem;

// Endpoints, ports, time-outs and tuning values, fixed at start-up with HOURWARDEN_ overrides.
struct Constants {
  std::string CLOUD_BASE_URL;
  int HTTP_TIMEOUT_SEC;
  std::string GITHUB_REPO;
  std::string R2_BASE_URL;
  std::string CONTROL_HOST;
  int CONTROL_PORT;
  int PBKDF2_ITERATIONS;
  std::string DNS_PROXY_HOST;
  int DNS_PROXY_PORT;
  int DNS_CACHE_MAX;
  int DNS_CACHE_TTL_S;
  int DNS_BYPASS_SIGNALS;  // non-zero: the proxy refuses the names browsers probe before bypassing it
  // Fixed upstream resolvers for the DNS proxy (comma-separated, ports allowed); empty: chosen
  // from the machine's own resolvers.
  std::vector<std::string> DNS_UPSTREAMS;
  // The resolver file rewritten on Linux machines without systemd-resolved.
  std::string RESOLV_CONF;
};

// A malformed whole-number override.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the overrides from the environment. Throws ConfigError on a malformed integer.
Constants load_constants();
// The constants fixed at start-up (loaded on first use when init_constants was not called).
// Safe from any thread; the set a reference points at never changes and is never freed.
const Constants& constants();
// Fixes the constants now; throws ConfigError. Called by the entry before parsing. A later call
// publishes a new set for later readers; references taken before keep the old one.
void init_constants();

inline constexpr const char* ENFORCEMENT_STARTED = "ENFORCEMENT_STARTED";

// A fresh copy of the default profile / configuration.
Json default_profile();
Json defaults();

bool enforcement_started(const Json& cfg);
fs::path config_path();

// Merged view; never fails. Logs the three messages of a missing/unusable/non-object file.
Json read_config(const fs::path& path, bool quiet = false);
Json read_config(bool quiet = false);

// The file's own object or {}; never fails, never logs.
Json read_raw(const fs::path& path);
Json read_raw();

// Writes cfg as the whole file (indent 2 by default); throws on failure. The file is replaced
// atomically, keeping its owner and permission bits.
void write_config(const Json& cfg, const fs::path& path, int indent = 2);
void write_config(const Json& cfg);

}  // namespace hw::config
