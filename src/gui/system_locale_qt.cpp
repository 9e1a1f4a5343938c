// Inside the GUI module the language choice asks Qt for the system locale when the environment
// names none: Qt knows the desktop's setting on every platform (the user's Windows locale, the
// macOS preferred languages). Installed when the module is loaded, before any text is looked up.
#include <QLocale>

#include "foundation/system_locale.h"

namespace {
[[maybe_unused]] const bool kInstalled = [] {
  hw::i18n::set_locale_source([] { return QLocale::system().name().toStdString(); });  // "pt_BR"
  return true;
}();
}  // namespace
