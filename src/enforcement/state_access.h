#pragma once
// The state the usage counter and the enforcement loop read and write on every tick: the usage
// file and the keys of config.json. Behind an interface so the loop can be driven through hours
// of ticks against an in-memory stand-in; the service uses system_state().
#include <filesystem>
#include <string>

#include "foundation/json_text.h"
#include "foundation/state.h"

namespace hw::enforcement {

using Json = hw::json::Json;

class StateAccess {
 public:
  virtual ~StateAccess() = default;
  // The usage file's JSON value, or null when it cannot be read.
  virtual Json read_usage_file() = 0;
  virtual void update_usage_file(const state::UsageData& data) = 0;
  virtual void protect_usage_file(const std::string& today) = 0;
  virtual std::string get_mode() = 0;
  virtual bool get_paused() = 0;
  // config.json as written ({} when unusable).
  virtual Json read_raw() = 0;
  // The merged view of the configuration file at `path` (logs a missing file).
  virtual Json read_config(const std::filesystem::path& path) = 0;
  // Whether config.json may have changed since the last time this answered true (true the first
  // time). One reader only: the enforcement loop, which re-reads mode, pause and setup state only
  // then. Stand-ins that keep no files answer true, so every tick reads them.
  virtual bool config_changed() { return true; }
};

// The real files of the install directory.
StateAccess& system_state();

}  // namespace hw::enforcement
