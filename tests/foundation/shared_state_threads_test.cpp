// The process-wide state that the control server, the sync thread and the loop read at once: the
// translation catalog's lazy start and table cache, the configuration constants and the fixed
// paths. Each is hammered from several threads while another thread changes it; under the tsan
// preset a missing lock shows as a reported race, and in any build a dangling reference shows as
// a wrong or torn value.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw {
namespace {

using hw::test::TempDir;
using hw::test::write_text;

constexpr int kThreads = 6;

template <typename F>
void on_threads(F body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      body(i);
    });
  go = true;
  for (auto& t : threads) t.join();
}

TEST(SharedStateThreads, CatalogStartsOnceAndReadsEachTableOnce) {
  TempDir dir;
  const auto strings = dir / "strings";
  write_text(strings / "languages.json", R"({"supported": {"en": "English", "de": "Deutsch", "fr": "Français"}})");
  write_text(strings / "en.json", R"({"hello": "Hello", "only_en": "English only"})");
  write_text(strings / "de.json", R"({"hello": "Hallo"})");
  write_text(strings / "fr.json", R"({"hello": "Bonjour"})");
  hw::test::LogCapture log;
  i18n::Sources s;
  s.strings_dir = strings;
  s.user_prefs = [p = dir / "user" / "prefs.json"] { return p; };
  s.system_locale = [] { return std::string("de_DE.UTF-8"); };

  for (int round = 0; round < 20; ++round) {
    i18n::_reset_for_tests(s);  // a fresh catalog: every thread races for its first use
    std::atomic<int> wrong{0};
    on_threads([&](int i) {
      for (int k = 0; k < 200; ++k) {
        // One thread switches the language back and forth while the others read.
        if (i == 0 && k % 10 == 0) i18n::set_lang(k % 20 == 0 ? "fr" : "de");
        const std::string hello = i18n::t("hello");
        if (hello != "Hallo" && hello != "Bonjour") ++wrong;
        if (i18n::t("only_en") != "English only") ++wrong;
        const std::string lang = i18n::get_lang();
        if (lang != "de" && lang != "fr") ++wrong;
      }
    });
    EXPECT_EQ(wrong.load(), 0);
    // The tables were each read once, whatever the interleaving.
    auto tables = i18n::catalog().loaded_tables();
    EXPECT_LE(tables.size(), 3u);
  }
  i18n::_reset_for_tests(std::nullopt);
}

TEST(SharedStateThreads, ConstantsStayValidWhileANewSetIsPublished) {
  hw::test::ScopedEnv port("HOURWARDEN_DNS_PROXY_PORT", "5353");
  hw::test::ScopedEnv url("HOURWARDEN_CLOUD_BASE_URL", "http://127.0.0.1:9/a-long-enough-url-to-live-on-the-heap");
  config::init_constants();
  std::atomic<int> wrong{0};
  on_threads([&](int i) {
    for (int k = 0; k < 300; ++k) {
      if (i == 0) {
        config::init_constants();  // a newer set for later readers
        continue;
      }
      const config::Constants& c = config::constants();
      std::this_thread::yield();  // a reference held across a publication must not dangle
      if (c.DNS_PROXY_PORT != 5353) ++wrong;
      if (c.CLOUD_BASE_URL != "http://127.0.0.1:9/a-long-enough-url-to-live-on-the-heap") ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SharedStateThreads, FixedPathsReadWhileTestsPinThem) {
  TempDir a, b;
  paths::set_base_dir_for_tests(a.path());
  std::atomic<int> wrong{0};
  on_threads([&](int i) {
    for (int k = 0; k < 300; ++k) {
      if (i == 0) {
        paths::set_base_dir_for_tests(k % 2 ? b.path() : a.path());
        continue;
      }
      const auto& dir = paths::SCRIPT_DIR();
      const auto usage = paths::USAGE_FILE();
      if (dir != a.path() && dir != b.path()) ++wrong;
      if (usage.filename() != "usage_file.json") ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  paths::set_base_dir_for_tests(a.path());
  EXPECT_EQ(paths::USAGE_FILE(), a.path() / "usage_file.json");
}

}  // namespace
}  // namespace hw
