#pragma once
#include <filesystem>

#include "foundation/platform.h"

namespace hw::cli {

// Loads the GUI module from beside the executable (once) and resolves `name` in it.
// Throws std::runtime_error carrying the loader's message when either step fails.
void* load_gui_symbol(const char* name);

// The module's file name on a platform: libhourwarden_gui.so, libhourwarden_gui.dylib,
// hourwarden_gui.dll.
const char* gui_module_file(Platform p = current_platform());

// The platform's loader (dlopen/dlsym, LoadLibraryExW/GetProcAddress). Both throw
// std::runtime_error with the loader's message.
void* _open_module(const std::filesystem::path& path);
void* _find_symbol(void* module, const char* name);

}  // namespace hw::cli
