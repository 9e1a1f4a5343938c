// POSIX only: permission bits (chmod/stat) and the XDG layout of the per-user data directory.
#include <sys/stat.h>

#include "foundation/paths.h"
#include "test_env.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;

class PathsPosix : public FoundationTest {};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// An adopted secret stays as private as it was in the old installation.
TEST_F(PathsPosix, AdoptedFilesKeepTheirPermissionBits) {
  const fs::path install = dir() / "opt" / "hourwarden" / "dist";
  const fs::path legacy = dir() / "opt" / "tavisk" / "dist";
  fs::create_directories(install);
  write_text(legacy / "auth.json", "legacy-auth");
  write_text(legacy / "config.json.rpmsave", "user-config");
  ::chmod((legacy / "auth.json").c_str(), 0600);
  ::chmod((legacy / "config.json.rpmsave").c_str(), 0640);
  paths::adopt_legacy_install_files(install);
  EXPECT_EQ(read_text(install / "auth.json"), "legacy-auth");
  EXPECT_EQ(mode_of(install / "auth.json"), 0600u);
  EXPECT_EQ(mode_of(install / "config.json"), 0640u);
}

TEST_F(PathsPosix, UserDataDirFallsBackWhenXdgIsEmptyAndIsPrivate) {
  ScopedEnv home("HOME", dir().c_str());
  ScopedEnv xdg("XDG_DATA_HOME", "");
  fs::path d = paths::get_user_data_dir();
  EXPECT_EQ(d, dir() / ".local" / "share" / "hourwarden");
  EXPECT_EQ(mode_of(d), 0700u);
  ScopedEnv xdg2("XDG_DATA_HOME", (dir() / "xdg").c_str());
  EXPECT_EQ(paths::get_user_data_dir(), dir() / "xdg" / "hourwarden");
  EXPECT_EQ(mode_of(dir() / "xdg" / "hourwarden"), 0700u);
}

}  // namespace
}  // namespace hw::test
