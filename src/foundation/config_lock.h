#pragma once
// Inside the service several threads (the control server's handlers, the cloud sync's policy
// writes) read config.json, change their own keys and write it back. Without one lock around each
// such cycle, two writers that overlap lose one of the changes. Readers need no lock: the file is
// replaced whole, so a reader sees the old or the new content.
#include <mutex>

namespace hw::config {

// The one process-wide lock for every read-modify-write of config.json.
std::mutex& config_lock();

// Holds config_lock() for a scope.
class ConfigWriteGuard {
 public:
  ConfigWriteGuard() : lock_(config_lock()) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace hw::config
