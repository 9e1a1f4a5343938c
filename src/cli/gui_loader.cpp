#include "cli/gui_loader.h"

#include <mutex>

#include "foundation/paths.h"

namespace hw::cli {

const char* gui_module_file(Platform p) {
  switch (p) {
    case Platform::Windows: return "hourwarden_gui.dll";
    case Platform::Darwin: return "libhourwarden_gui.dylib";
    case Platform::Linux: return "libhourwarden_gui.so";
  }
  return "libhourwarden_gui.so";
}

void* load_gui_symbol(const char* name) {
  static std::mutex m;
  static void* handle = nullptr;
  std::lock_guard<std::mutex> lk(m);
  // Only ever the module shipped beside this executable: never a search path a user controls.
  if (!handle) handle = _open_module(paths::executable_dir() / gui_module_file());
  return _find_symbol(handle, name);
}

}  // namespace hw::cli
