#ifdef _WIN32
#include <windows.h>
#endif

#include "file_steps.h"
#include "foundation/paths.h"
#include "test_env.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;

TEST(LegacySibling, ReplacesLastHourwardenComponent) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/opt/hourwarden/dist", "/opt/tavisk/dist"},
      {"/opt/hourwarden", "/opt/tavisk"},
      {"/opt//hourwarden/./x/../dist/", "/opt/tavisk/dist"},
      {"/hourwarden/a/hourwarden/b", "/hourwarden/a/tavisk/b"},
      {"/home/me/src/hourwarden-tree", ""},
      {"/home/me/src", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::_legacy_sibling(c.in), fs::path(c.out)) << c.in;
}

class Adoption : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    install = dir() / "opt" / "hourwarden" / "dist";
    legacy = dir() / "opt" / "tavisk" / "dist";
    fs::create_directories(install);
    fs::create_directories(legacy);
  }
  fs::path install, legacy;
};

TEST_F(Adoption, CopiesMissingFilesAndRpmsaveWinsOnce) {
  write_text(legacy / "auth.json", "legacy-auth");
  write_text(legacy / "config.json", "legacy-config");
  write_text(legacy / "config.json.rpmsave", "user-config");
  write_text(legacy / "usage_file.json", "legacy-usage");
  write_text(install / "config.json", "installer-default");
  write_text(install / "usage_file.json", "current-usage");

  paths::adopt_legacy_install_files(install);
  EXPECT_EQ(read_text(install / "auth.json"), "legacy-auth");
  EXPECT_EQ(read_text(install / "config.json"), "user-config");       // .rpmsave replaces
  EXPECT_EQ(read_text(install / "usage_file.json"), "current-usage");  // plain never replaces
  EXPECT_EQ(read_text(install / paths::ADOPTION_MARKER), legacy.string() + "\n");
  EXPECT_TRUE(fs::exists(legacy / "config.json.rpmsave"));  // the legacy side is untouched

  // Once per installation: a second run changes nothing.
  write_text(install / "config.json", "edited-since");
  paths::adopt_legacy_install_files(install);
  EXPECT_EQ(read_text(install / "config.json"), "edited-since");
}

TEST_F(Adoption, NoLegacySiblingWritesNoMarker) {
  fs::path dev = dir() / "src-tree";
  fs::create_directories(dev);
  paths::adopt_legacy_install_files(dev);
  EXPECT_FALSE(fs::exists(dev / paths::ADOPTION_MARKER));
  fs::remove_all(legacy);
  paths::adopt_legacy_install_files(install);
  EXPECT_FALSE(fs::exists(install / paths::ADOPTION_MARKER));
}

// A copy that fails after the target exists must leave the live file as it was: an emptied
// config.json loses every rule, an emptied auth.json drops the control password.
TEST_F(Adoption, ACopyThatFailsLeavesTheLiveFileWholeAndIsNotRetried) {
  write_text(install / "config.json", "live-rules");
  write_text(install / "auth.json", "live-password");
#ifdef _WIN32
  // A source that cannot be read: another handle holds it open and shares nothing.
  write_text(legacy / "config.json.rpmsave", "locked");
  struct Held {
    HANDLE h;
    ~Held() { ::CloseHandle(h); }
  } held{::CreateFileW((legacy / "config.json.rpmsave").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr)};
  ASSERT_NE(held.h, INVALID_HANDLE_VALUE);
#else
  // A source that opens but fails on its first read: /proc/self/mem has nothing mapped at 0.
  fs::create_symlink("/proc/self/mem", legacy / "config.json.rpmsave");
#endif
  write_text(legacy / "auth.json.rpmsave", "user-auth");
  write_text(legacy / "usage_file.json", "legacy-usage");
  FileSteps steps;
  steps.fail_at = FileStep::Write;  // the disk fills up while auth.json is copied
  steps.fail_name = "auth.json";

  paths::adopt_legacy_install_files(install);
  EXPECT_EQ(read_text(install / "config.json"), "live-rules");
  EXPECT_EQ(read_text(install / "auth.json"), "live-password");
  EXPECT_EQ(read_text(install / "usage_file.json"), "legacy-usage");  // the next name still goes
  EXPECT_TRUE(temp_leftovers(install).empty());
  EXPECT_EQ(log_->count_prefix("Could not adopt " + (legacy / "auth.json.rpmsave").string() + " as "), 1);
  EXPECT_EQ(log_->count_prefix("Could not adopt " + (legacy / "config.json.rpmsave").string() + " as "), 1);

  // Adopted once: the marker stands, and the next start does not copy over the live files again.
  EXPECT_EQ(read_text(install / paths::ADOPTION_MARKER), legacy.string() + "\n");
  steps.fail_at.reset();
  paths::adopt_legacy_install_files(install);
  EXPECT_EQ(read_text(install / "auth.json"), "live-password");
}

TEST_F(Adoption, AnUnprivilegedStartStaysQuietAndLeavesTheAdoptionForLater) {
  write_text(legacy / "auth.json", "legacy-auth");
  {
    FileSteps steps;  // nothing can be created in the install directory
    steps.fail_at = FileStep::CreateTemp;
    steps.fail_errno = EACCES;
    paths::adopt_legacy_install_files(install);
  }
  EXPECT_TRUE(log_lines().empty());
  EXPECT_FALSE(fs::exists(install / paths::ADOPTION_MARKER));
  paths::adopt_legacy_install_files(install);  // the service's start
  EXPECT_EQ(read_text(install / "auth.json"), "legacy-auth");
  EXPECT_TRUE(fs::exists(install / paths::ADOPTION_MARKER));
}

TEST_F(Adoption, TheMarkerIsWrittenWholeOrNotAtAll) {
  write_text(legacy / "auth.json", "legacy-auth");
  FileSteps steps;
  steps.fail_at = FileStep::Write;
  steps.fail_name = paths::ADOPTION_MARKER;
  paths::adopt_legacy_install_files(install);
  EXPECT_EQ(read_text(install / "auth.json"), "legacy-auth");
  EXPECT_FALSE(fs::exists(install / paths::ADOPTION_MARKER));  // the next start tries again
  EXPECT_TRUE(temp_leftovers(install).empty());
}

// A development run's install directory is its source tree; even a clone that sits in a folder
// called "hourwarden" has no old installation beside it.
TEST_F(Adoption, ADevelopmentRunNeverAdoptsNorWritesTheMarker) {
  ASSERT_FALSE(paths::is_installed_build());  // the test binary runs from the build tree
  write_text(legacy / "config.json.rpmsave", "someone-elses-config");
  write_text(install / "config.json", "dev-config");
  paths::set_base_dir_for_tests(install);
  paths::adopt_legacy_install_files();
  EXPECT_EQ(read_text(install / "config.json"), "dev-config");
  EXPECT_FALSE(fs::exists(install / paths::ADOPTION_MARKER));
}

TEST_F(Adoption, LegacyDataDirectoryIsRenamedOnlyWhenTargetIsMissing) {
  fs::path base = dir() / "share";
  write_text(base / "tavisk" / "app_usage.db", "old");
  paths::_adopt_legacy_data_dir(base, base / "hourwarden");
  EXPECT_EQ(read_text(base / "hourwarden" / "app_usage.db"), "old");
  EXPECT_FALSE(fs::exists(base / "tavisk"));

  write_text(base / "tavisk" / "app_usage.db", "older");
  paths::_adopt_legacy_data_dir(base, base / "hourwarden");
  EXPECT_EQ(read_text(base / "hourwarden" / "app_usage.db"), "old");  // never merged or replaced
}

#ifdef _WIN32
// Windows keeps per-user data under %LOCALAPPDATA%; without it, under the profile's AppData\Local.
TEST_F(Adoption, UserDataDirIsUnderLocalAppDataOrTheProfile) {
  ScopedEnv home("HOME", nullptr);
  ScopedEnv profile("USERPROFILE", dir().string().c_str());
  ScopedEnv local("LOCALAPPDATA", (dir() / "local").string().c_str());
  EXPECT_EQ(paths::get_user_data_dir(), dir() / "local" / "hourwarden");
  EXPECT_TRUE(fs::is_directory(dir() / "local" / "hourwarden"));
  ScopedEnv no_local("LOCALAPPDATA", "");
  EXPECT_EQ(paths::get_user_data_dir(), dir() / "AppData" / "Local" / "hourwarden");
  EXPECT_TRUE(fs::is_directory(dir() / "AppData" / "Local" / "hourwarden"));
  // The legacy folder beside it is taken over while the new one is missing.
  write_text(dir() / "AppData" / "Local" / "tavisk" / "usage.db", "old");
  fs::remove_all(dir() / "AppData" / "Local" / "hourwarden");
  EXPECT_EQ(read_text(paths::get_user_data_dir() / "usage.db"), "old");
}
#endif

}  // namespace
}  // namespace hw::test
