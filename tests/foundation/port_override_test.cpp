// Port overrides: a value a socket cannot take would wrap round (65589 binds port 53), so it stops
// the start like any other malformed override.
#include <gtest/gtest.h>

#include "foundation/config.h"
#include "support/temp_dir.h"

namespace hw::test {
namespace {

TEST(PortOverrides, OutsideOneTo65535IsRefusedWithVariableAndValue) {
  struct Case {
    const char* value;
    bool ok;
    int port;
  } cases[] = {
      {"65589", false, 0}, {"0", false, 0},   {"-53", false, 0}, {"70000", false, 0},
      {"65535", true, 65535}, {"1", true, 1}, {" 5353 ", true, 5353},
  };
  for (const char* var : {"DNS_PROXY_PORT", "CONTROL_PORT"}) {
    const std::string name = std::string("HOURWARDEN_") + var;
    for (const auto& c : cases) {
      ScopedEnv e(name.c_str(), c.value);
      if (c.ok) {
        auto k = config::load_constants();
        EXPECT_EQ(std::string(var) == "CONTROL_PORT" ? k.CONTROL_PORT : k.DNS_PROXY_PORT, c.port) << name;
        continue;
      }
      try {
        (void)config::load_constants();
        ADD_FAILURE() << name << "=" << c.value << " was accepted";
      } catch (const config::ConfigError& err) {
        EXPECT_EQ(std::string(err.what()), name + " must be a port from 1 to 65535, got '" + c.value + "'");
      }
    }
  }
}

TEST(PortOverrides, BypassSignalsAreOnUnlessTurnedOff) {
  {
    ScopedEnv e("HOURWARDEN_DNS_BYPASS_SIGNALS", "");
    EXPECT_EQ(config::load_constants().DNS_BYPASS_SIGNALS, 1);
  }
  ScopedEnv e("HOURWARDEN_DNS_BYPASS_SIGNALS", "0");
  EXPECT_EQ(config::load_constants().DNS_BYPASS_SIGNALS, 0);
}

}  // namespace
}  // namespace hw::test
