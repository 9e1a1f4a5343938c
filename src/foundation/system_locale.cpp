#include "foundation/system_locale.h"

#include <mutex>

#include "foundation/i18n.h"

namespace hw::i18n {

namespace {
std::mutex g_mutex;
std::function<std::string()>& installed() {
  static std::function<std::string()> f;
  return f;
}
}  // namespace

void set_locale_source(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lk(g_mutex);
  installed() = std::move(source);
}

std::string system_locale() {
  if (std::string env = system_locale_name(); !env.empty()) return env;
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    source = installed();
  }
  try {
    if (source)
      if (std::string s = source(); !s.empty()) return s;
  } catch (...) {
    // An installed source that fails knows nothing; the platform may still.
  }
  try {
    return platform_locale_name();
  } catch (...) {
    return "";
  }
}

}  // namespace hw::i18n
