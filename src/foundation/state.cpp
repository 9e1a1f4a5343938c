#include "foundation/state.h"

#include <fmt/format.h>

#include <mutex>

#include "foundation/atomic_file.h"
#include "foundation/config.h"
#include "foundation/config_update.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/record_file.h"

namespace hw::state {

std::string usage_file_text(const UsageData& d) {
  Json v = Json::object();
  v["date"] = d.date;
  v["seconds"] = d.seconds;
  return hw::json::dump(v);  // {"date": "...", "seconds": N}, ASCII, one line
}

namespace {
std::string error_text(const std::exception& e) { return e.what(); }

RecordFile& usage_record() {
  static RecordFile record(USAGE_FLUSH_EVERY);
  return record;
}
}  // namespace

void protect_usage_file(const std::string& today, Platform platform, proc::Runner& runner) {
  const fs::path& p = paths::USAGE_FILE();
  try {
    std::error_code ec;
    if (!fs::exists(p, ec)) {
      fs::create_directories(p.parent_path());
      write_file_atomic(p, usage_file_text({today, 0}), true);
    }
  } catch (const std::exception& e) {
    notify("Failed protect_usage_file: " + error_text(e));
    return;
  }
  protect_file(p, true, platform, runner);
}

void protect_usage_file(const std::string& today) {
  protect_usage_file(today, current_platform(), proc::system_runner());
}

void update_usage_file(const UsageData& data) {
  try {
    // A crash mid-write must never leave a truncated count behind: that would read as
    // unreadable and could restart the day's budget. A durable replace every tick (two flushes,
    // a rename) was most of the idle service's CPU; the count's usual step keeps its length and
    // is written in place instead, flushed once a minute and before any power action, which
    // is when a lost count would matter.
    usage_record().write(paths::USAGE_FILE(), usage_file_text(data));
  } catch (const std::exception& e) {
    notify("Failed update_usage_file.: " + error_text(e));
  }
}

void flush_usage_file() {
  try {
    usage_record().flush();
  } catch (const std::exception& e) {
    notify("Failed update_usage_file.: " + error_text(e));
  }
}

namespace {
// The tray and the service read the usage file several times a tick: a file that stays missing or
// broken is said once, and again only when the failure changes or after the file was read fine.
std::mutex usage_failure_mu;
std::string usage_failure_logged;
}  // namespace

Json read_usage_file() {
  const fs::path& p = paths::USAGE_FILE();
  try {
    Json value = hw::json::parse(read_file(p));
    std::lock_guard<std::mutex> lk(usage_failure_mu);
    usage_failure_logged.clear();
    return value;
  } catch (const std::exception& e) {
    const std::string failure = p.string() + "\n" + error_text(e);
    {
      std::lock_guard<std::mutex> lk(usage_failure_mu);
      if (usage_failure_logged == failure) return nullptr;
      usage_failure_logged = failure;
    }
    notify("Unknown error happened at read_usage_file(): " + error_text(e));
    return nullptr;
  }
}

std::string get_mode() {
  Json cfg = config::read_config(true);
  auto it = cfg.find("mode");
  if (it == cfg.end()) return "normal";
  return hw::json::to_text(*it);
}

void set_mode(const std::string& mode) {
  Json raw = config::read_for_update();
  raw["mode"] = mode;
  config::write_config(raw);
  notify("Mode changed to: " + mode);
}

bool get_paused() {
  Json cfg = config::read_config(true);
  auto it = cfg.find("paused");
  return it != cfg.end() && hw::json::truthy(*it);
}

void set_paused(bool paused) {
  Json raw = config::read_for_update();
  raw["paused"] = paused;
  config::write_config(raw);
  notify(std::string("Enforcement paused=") + (paused ? "True" : "False"));
}

std::vector<proc::Argv> windows_acl_commands(const std::string& path, bool world_readable) {
  std::vector<proc::Argv> cmds;
  proc::Argv grant = {"icacls", path, "/grant:r", std::string(SID_SYSTEM) + ":(F)",
                      std::string(SID_ADMINISTRATORS) + ":(F)"};
  if (world_readable) grant.push_back(std::string(SID_USERS) + ":(R)");
  cmds.push_back(grant);
  if (!world_readable) cmds.push_back({"icacls", path, "/remove:g", SID_USERS});
  cmds.push_back({"icacls", path, "/inheritance:r"});
  return cmds;
}

void protect_file(const fs::path& path, bool world_readable, Platform platform, proc::Runner& runner) {
  try {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    // A hung tool must not hold the service's tick.
    const proc::RunOptions bounded = proc::with_timeout(proc::DEFAULT_COMMAND_TIMEOUT);
    if (platform == Platform::Windows) {
      for (const auto& cmd : windows_acl_commands(path.string(), world_readable)) {
        proc::RunResult r = runner.run(cmd, bounded);
        if (!r.started) throw std::runtime_error(r.error);
        if (r.exit_code != 0) {
          notify(fmt::format("icacls failed ({}): {}", r.exit_code, proc::join_argv(cmd)));
          return;
        }
      }
      return;
    }
    const char* owner = platform == Platform::Darwin ? "root:wheel" : "root:root";
    proc::RunResult r = runner.run({"chown", owner, path.string()}, bounded);
    if (!r.started) throw std::runtime_error(r.error);
    r = runner.run({"chmod", world_readable ? "644" : "600", path.string()}, bounded);
    if (!r.started) throw std::runtime_error(r.error);
  } catch (const std::exception& e) {
    notify("Failed protect_file " + path.string() + ": " + e.what());
  }
}

void protect_file(const fs::path& path, bool world_readable) {
  protect_file(path, world_readable, current_platform(), proc::system_runner());
}

}  // namespace hw::state
