#pragma once

namespace hw::cli {

// Loads libhourwarden_gui.so from beside the executable (once) and resolves `name` in it.
// Throws std::runtime_error carrying the loader's message when either step fails.
void* load_gui_symbol(const char* name);

}  // namespace hw::cli
