// An installed Linux build hands every child the loader path the system gave it, not its own.
#include <gtest/gtest.h>

#include "support/install_fixture.h"

namespace hw::test {
namespace {

TEST(ChildEnvInstalled, SystemToolsGetTheSystemsLoaderPath) {
  Installation inst;
  std::string dump = (inst.dir().parent_path() / "child-env.txt").string();
  inst.fake("timedatectl", "env > '" + dump + "'\necho yes");
  CmdResult r = inst.run({"status"}, "",
                         {{"LD_LIBRARY_PATH", "/opt/hourwarden/dist/lib"},
                          {"LIBPATH", "/private"},
                          {"LIBPATH_ORIG", "/usr/lib"},
                          {"GIO_MODULE_DIR", "/usr/lib/gio/modules"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string env = "\n" + read_text(dump);
  EXPECT_EQ(env.find("LD_LIBRARY_PATH"), std::string::npos) << env;  // the launcher's private path is gone
  EXPECT_NE(env.find("\nLIBPATH=/usr/lib\n"), std::string::npos);
  EXPECT_EQ(env.find("_ORIG="), std::string::npos);
  // The program's own process used its empty module directory; the child gets the system's back.
  EXPECT_NE(env.find("\nGIO_MODULE_DIR=/usr/lib/gio/modules\n"), std::string::npos) << env;
}

}  // namespace
}  // namespace hw::test
