// POSIX only: the config file's owner and permission bits, through stat and chmod.
#include <sys/stat.h>

#include "foundation/config.h"
#include "test_env.h"

namespace hw::test {
namespace {

using hw::config::Json;

class ConfigFilePosix : public FoundationTest {
 protected:
  std::filesystem::path path() const { return dir() / "config.json"; }
};

TEST_F(ConfigFilePosix, RewriteKeepsOwnerAndPermissionBits) {
  write_text(path(), "{\"mode\": \"normal\", \"hand_added\": [1]}");
  ::chmod(path().c_str(), 0640);
  struct stat before {};
  ::stat(path().c_str(), &before);
  Json raw = config::read_raw(path());
  raw["mode"] = "fullscreen";
  config::write_config(raw, path());
  struct stat after {};
  ::stat(path().c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not truncated in place
}

}  // namespace
}  // namespace hw::test
