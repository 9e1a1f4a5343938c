#pragma once
// Waits and paths of the service with HOURWARDEN_ overrides, beside the constants of config.h:
// the tests of the whole service shorten the waits and keep the machine's own files out of reach.
#include <string>
#include <vector>

namespace hw::config {

struct ServiceTuning {
  // The hosts file outside Windows, where older versions left their block.
  std::string HOSTS_FILE;
  // Seconds between two clock checks while the service waits for a verified clock.
  int NTP_RETRY_SEC;
  // Seconds between two exchanges with the cloud service, and the first back-off step.
  int SYNC_INTERVAL_SEC;
  // The time servers the clock check asks itself where the system cannot tell (comma-separated
  // names or addresses, ports allowed); empty: the public time servers no blocklist may cover.
  std::vector<std::string> NTP_SERVERS;
};

// Read from the environment on first use (safe from any thread). Throws ConfigError (config.h)
// on a malformed whole number.
const ServiceTuning& service_tuning();

}  // namespace hw::config
