#include "cli/gui_loader.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "foundation/paths.h"

namespace hw::cli {

namespace {
constexpr const char* GUI_MODULE = "libhourwarden_gui.so";
}

void* load_gui_symbol(const char* name) {
  static std::mutex m;
  static void* handle = nullptr;
  std::lock_guard<std::mutex> lk(m);
  if (!handle) {
    // Only ever the module shipped beside this executable: never a search path a user controls.
    std::string path = (paths::executable_dir() / GUI_MODULE).string();
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      throw std::runtime_error(e ? e : ("cannot load " + path));
    }
  }
  ::dlerror();
  void* sym = ::dlsym(handle, name);
  if (!sym) {
    const char* e = ::dlerror();
    throw std::runtime_error(e ? e : (std::string("missing symbol ") + name));
  }
  return sym;
}

}  // namespace hw::cli
