#include <gtest/gtest.h>

#include "foundation/child_env.h"
#include "foundation/process.h"
#include "support/temp_dir.h"

namespace hw::test {
namespace {

using namespace std::chrono_literals;

TEST(SystemRunner, CapturesOutputStatusAndStartFailures) {
  auto& r = proc::system_runner();
  auto res = r.run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_TRUE(res.started);
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.out, "out");
  EXPECT_EQ(res.err, "err");

  auto missing = r.run({"hw-no-such-program-xyz"});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("No such file or directory"), std::string::npos);

  // Arguments are passed as they are: no shell sees them.
  auto literal = r.run({"printf", "%s", "$(echo hi); rm -rf /"});
  EXPECT_EQ(literal.out, "$(echo hi); rm -rf /");
}

TEST(SystemRunner, TimeOutKillsTheChild) {
  proc::RunOptions o;
  o.timeout = 200ms;
  auto res = proc::system_runner().run({"sleep", "30"}, o);
  EXPECT_TRUE(res.started);
  EXPECT_TRUE(res.timed_out);
  EXPECT_FALSE(res.ok());
}

TEST(ChildEnv, SystemEnvironRestoresTheLoaderPath) {
  struct Case {
    proc::Env in;
    proc::Env out;
  } cases[] = {
      // Launcher set a private path, nothing before: the child gets no variable at all.
      {{{"LD_LIBRARY_PATH", "/opt/hw/lib"}, {"A", "1"}}, {{"A", "1"}}},
      // Saved copy present but empty: the child gets it set to empty.
      {{{"LD_LIBRARY_PATH", "/opt/hw/lib"}, {"LD_LIBRARY_PATH_ORIG", ""}}, {{"LD_LIBRARY_PATH", ""}}},
      {{{"LIBPATH", "/x"}, {"LIBPATH_ORIG", "/usr/lib"}}, {{"LIBPATH", "/usr/lib"}}},
      // GIO: saved value restored, empty saved value removes the variable.
      {{{"GIO_MODULE_DIR", "/opt/hw/gio-modules"}, {"HOURWARDEN_GIO_MODULE_DIR_ORIG", "/usr/lib/gio"}},
       {{"GIO_MODULE_DIR", "/usr/lib/gio"}}},
      {{{"GIO_MODULE_DIR", "/opt/hw/gio-modules"}, {"HOURWARDEN_GIO_MODULE_DIR_ORIG", ""}}, {}},
      {{{"GIO_MODULE_DIR", "/usr/lib/gio"}}, {{"GIO_MODULE_DIR", "/usr/lib/gio"}}},
  };
  for (const auto& c : cases) {
    proc::Env before = c.in;
    EXPECT_EQ(child_env::system_environ(c.in), c.out);
    EXPECT_EQ(c.in, before);  // base left unchanged
  }
}

// Runs last in this binary's process: it hooks the runner for good.
TEST(ChildEnv, InstallHooksEveryChildAndIsIdempotent) {
  ScopedEnv gio("GIO_MODULE_DIR", "/usr/lib/x86_64-linux-gnu/gio/modules");
  ScopedEnv orig(child_env::_GIO_ORIG, nullptr);
  ScopedEnv ld("LD_LIBRARY_PATH", "/opt/hw/private");
  ScopedEnv ldo("LD_LIBRARY_PATH_ORIG", nullptr);
  child_env::install_for(true, "/opt/hw/data/gio-modules");
  child_env::install_for(true, "/opt/hw/data/gio-modules");
  EXPECT_STREQ(std::getenv(child_env::_GIO_ORIG), "/usr/lib/x86_64-linux-gnu/gio/modules");
  EXPECT_STREQ(std::getenv("GIO_MODULE_DIR"), "/opt/hw/data/gio-modules");
  EXPECT_TRUE(child_env::installed());

  // A caller that builds its own environment from ours still hands the child restored values.
  proc::Env own = proc::current_environ();
  own["EXTRA"] = "1";
  proc::RunOptions o;
  o.env = own;
  auto res = proc::system_runner().run({"env"}, o);
  EXPECT_EQ(res.out.find("LD_LIBRARY_PATH="), std::string::npos);
  EXPECT_EQ(res.out.find("HOURWARDEN_GIO_MODULE_DIR_ORIG"), std::string::npos);
  EXPECT_NE(res.out.find("GIO_MODULE_DIR=/usr/lib/x86_64-linux-gnu/gio/modules"), std::string::npos);
  EXPECT_NE(res.out.find("EXTRA=1"), std::string::npos);
  proc::set_child_env_hook(nullptr);
}

}  // namespace
}  // namespace hw::test
