// Loading the GUI module with the Windows loader.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "cli/gui_loader.h"

namespace hw::cli {

namespace {
std::string last_error_text(const std::string& what) {
  DWORD code = ::GetLastError();
  char* msg = nullptr;
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&msg), 0, nullptr);
  std::string text = what + ": " + (n && msg ? std::string(msg, n) : "error " + std::to_string(code));
  if (msg) ::LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}
}  // namespace

void* _open_module(const std::filesystem::path& path) {
  // A full path, and the Qt libraries looked up beside the module itself rather than in the
  // current directory or along PATH.
  HMODULE h = ::LoadLibraryExW(path.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!h) throw std::runtime_error(last_error_text("cannot load " + path.string()));
  return reinterpret_cast<void*>(h);
}

void* _find_symbol(void* module, const char* name) {
  FARPROC p = ::GetProcAddress(reinterpret_cast<HMODULE>(module), name);
  if (!p) throw std::runtime_error(last_error_text(std::string("missing symbol ") + name));
  return reinterpret_cast<void*>(p);
}

}  // namespace hw::cli
