#pragma once
// Runs the terminal setup against a temporary config.json, a fixed clock and a fake runner, with
// the shipped translation tables in English.
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>

#include "cli/setup.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/log.h"
#include "support/fake_clock.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::cli::setup::testing {

using hw::test::FakeClock;

// Tuesday 2024-03-05 at a local time.
inline SysTime tuesday(int h, int m) { return hw::test::local_time(2024, 3, 5, h, m); }

inline void use_shipped_tables(const std::filesystem::path& home, const std::string& locale = "C") {
  i18n::Sources s;
  s.strings_dir = std::filesystem::path(HW_TEST_SOURCE_ROOT) / "data" / "shared" / "i18n" / "strings";
  s.user_prefs = [p = home / "prefs.json"] { return p; };
  s.system_locale = [locale] { return locale; };
  i18n::_reset_for_tests(s);
}

struct Dialogue {
  hw::test::TempDir dir;
  std::filesystem::path config = dir.path() / "config.json";
  FakeClock clock{tuesday(14, 30)};
  hw::test::FakeRunner runner;
  Platform platform = Platform::Linux;
  std::string output;

  Dialogue() {
    use_shipped_tables(dir.path());
  }
  ~Dialogue() { i18n::_reset_for_tests(std::nullopt); }
  hw::test::LogCapture log;

  void write_config(const std::string& text) { hw::test::write_text(config, text); }
  Json written() const { return hw::json::parse(hw::test::read_text(config)); }

  // Runs the whole dialogue with these lines typed; returns what it printed.
  const std::string& run(const std::string& typed) {
    std::istringstream in(typed);
    std::ostringstream out;
    Console io{in, out};
    Session s{io, config, clock, platform, runner};
    try {
      setup::run(s);
    } catch (...) {
      output = out.str();
      throw;
    }
    output = out.str();
    return output;
  }
};

}  // namespace hw::cli::setup::testing
