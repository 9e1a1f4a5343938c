#include "foundation/child_env.h"

#include <cstdlib>
#include <filesystem>

#include "foundation/paths.h"
#include "foundation/platform.h"

namespace hw::child_env {

namespace {
const char* BOOTLOADER_VARS[] = {"LD_LIBRARY_PATH", "LIBPATH"};

proc::Env hook(const proc::Env& base) { return system_environ(base); }
}  // namespace

proc::Env system_environ(const proc::Env& base) {
  proc::Env env = base;
  for (const char* name : BOOTLOADER_VARS) {
    std::string orig = std::string(name) + "_ORIG";
    auto it = env.find(orig);
    if (it != env.end()) {
      std::string value = it->second;
      env.erase(it);
      env[name] = value;  // even when empty: that is what the system gave us
    } else {
      env.erase(name);
    }
  }
  auto g = env.find(_GIO_ORIG);
  if (g != env.end()) {
    std::string value = g->second;
    env.erase(g);
    if (!value.empty()) env["GIO_MODULE_DIR"] = value;
    else env.erase("GIO_MODULE_DIR");
  }
  return env;
}

proc::Env system_environ() { return system_environ(proc::current_environ()); }

bool installed() { return proc::child_env_hook() == &hook; }

void install_for(bool installed_linux, const std::string& private_module_dir) {
  if (!installed_linux) return;
  if (!std::getenv(_GIO_ORIG)) {
    const char* cur = std::getenv("GIO_MODULE_DIR");
    proc::set_environ_var(_GIO_ORIG, cur ? cur : "");
    proc::set_environ_var("GIO_MODULE_DIR", private_module_dir);
  }
  if (!installed()) proc::set_child_env_hook(&hook);
}

void install() {
  install_for(current_platform() == Platform::Linux && paths::is_installed_build(),
              (paths::resource_dir() / "gio-modules").string());
}

}  // namespace hw::child_env
