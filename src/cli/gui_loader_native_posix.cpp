// Loading the GUI module with the POSIX dynamic loader.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "cli/gui_loader.h"

namespace hw::cli {

void* _open_module(const std::filesystem::path& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    throw std::runtime_error(e ? e : ("cannot load " + path.string()));
  }
  return handle;
}

void* _find_symbol(void* module, const char* name) {
  ::dlerror();
  void* sym = ::dlsym(module, name);
  if (!sym) {
    const char* e = ::dlerror();
    throw std::runtime_error(e ? e : (std::string("missing symbol ") + name));
  }
  return sym;
}

}  // namespace hw::cli
