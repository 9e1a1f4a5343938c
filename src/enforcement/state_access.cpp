#include "enforcement/state_access.h"

#include <mutex>
#include <optional>

#include "foundation/config.h"
#include "foundation/file_stamp.h"

namespace hw::enforcement {

namespace {
class SystemState : public StateAccess {
 public:
  Json read_usage_file() override { return state::read_usage_file(); }
  void update_usage_file(const state::UsageData& data) override { state::update_usage_file(data); }
  void protect_usage_file(const std::string& today) override { state::protect_usage_file(today); }
  std::string get_mode() override { return state::get_mode(); }
  bool get_paused() override { return state::get_paused(); }
  Json read_raw() override { return config::read_raw(); }
  Json read_config(const std::filesystem::path& path) override { return config::read_config(path, false); }
  bool config_changed() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!watch_) watch_.emplace(config::config_path());
    return watch_->changed();
  }

 private:
  std::mutex mu_;
  std::optional<FileWatch> watch_;  // made on first use: the install directory is fixed by then
};
}  // namespace

StateAccess& system_state() {
  static SystemState s;
  return s;
}

}  // namespace hw::enforcement
