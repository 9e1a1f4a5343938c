// The user's first preferred language on macOS. Programs started from the desktop (the tray, the
// service under launchd) get no LANG, so the system's own list is asked.
#include <CoreFoundation/CoreFoundation.h>

#include "foundation/system_locale.h"

namespace hw::i18n {

namespace {
std::string to_utf8(CFStringRef s) {
  if (!s) return "";
  char buf[128] = {};
  if (!CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8)) return "";
  return buf;
}
}  // namespace

std::string platform_locale_name() {
  std::string out;
  if (CFArrayRef langs = CFLocaleCopyPreferredLanguages()) {
    if (CFArrayGetCount(langs) > 0)
      out = to_utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(langs, 0)));  // e.g. "pt-BR"
    CFRelease(langs);
  }
  if (out.empty()) {
    if (CFLocaleRef loc = CFLocaleCopyCurrent()) {
      out = to_utf8(CFLocaleGetIdentifier(loc));  // e.g. "pt_BR"
      CFRelease(loc);
    }
  }
  return out;
}

}  // namespace hw::i18n
