#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/system_locale.h"
#include "support/temp_dir.h"

namespace hw::test {
namespace {

// The environment speaks first (a terminal's LANG is the user's word); a desktop program that
// inherited none asks the installed source (the GUI module's Qt), then the platform.
TEST(SystemLocale, EnvironmentThenInstalledSourceThenPlatform) {
  ScopedEnv all("LC_ALL", nullptr), msgs("LC_MESSAGES", nullptr), lang("LANG", nullptr), language("LANGUAGE", nullptr);
  struct Case {
    const char* env_lang;
    std::function<std::string()> source;
    std::string want;
  } cases[] = {
      {"pt_BR.UTF-8", [] { return std::string("de_DE"); }, "pt_BR.UTF-8"},
      {nullptr, [] { return std::string("de_DE"); }, "de_DE"},
      {"", [] { return std::string("ar_EG"); }, "ar_EG"},
      // A source that knows nothing or fails leaves it to the platform (none on Linux).
      {nullptr, [] { return std::string(); }, i18n::platform_locale_name()},
      {nullptr, []() -> std::string { throw std::runtime_error("no display"); }, i18n::platform_locale_name()},
      {nullptr, {}, i18n::platform_locale_name()},
  };
  for (const auto& c : cases) {
    ScopedEnv l("LANG", c.env_lang);
    i18n::set_locale_source(c.source);
    EXPECT_EQ(i18n::system_locale(), c.want) << (c.env_lang ? c.env_lang : "(unset)");
  }
  i18n::set_locale_source({});
}

}  // namespace
}  // namespace hw::test
