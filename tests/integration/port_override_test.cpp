// A port override a socket cannot take stops the executable before any subcommand runs.
#include <gtest/gtest.h>

#include "support/install_fixture.h"

namespace hw::test {
namespace {

TEST(PortOverride, OutOfRangeStopsTheStartWithStatusOne) {
  Installation inst;
  for (const char* var : {"HOURWARDEN_DNS_PROXY_PORT", "HOURWARDEN_CONTROL_PORT"}) {
    CmdResult r = inst.run({"mode"}, "", {{var, "65589"}});
    EXPECT_EQ(r.status, 1) << var;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err, std::string(var) + " must be a port from 1 to 65535, got '65589'\n");
  }
  EXPECT_TRUE(inst.calls().empty());
}

}  // namespace
}  // namespace hw::test
