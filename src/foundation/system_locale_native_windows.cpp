// The user's locale on Windows, for programs that inherit no LANG from a terminal.
#include <windows.h>

#include "foundation/system_locale.h"

namespace hw::i18n {

std::string platform_locale_name() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  int n = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
  if (n <= 1) return "";
  char out[LOCALE_NAME_MAX_LENGTH * 4] = {};
  int len = ::WideCharToMultiByte(CP_UTF8, 0, name, -1, out, sizeof out, nullptr, nullptr);
  return len > 1 ? std::string(out, static_cast<size_t>(len - 1)) : std::string();
}

}  // namespace hw::i18n
