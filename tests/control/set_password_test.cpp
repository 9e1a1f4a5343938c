// POSIX only: drives the command in a pseudo-terminal.
// `hourwarden set-password` in a pseudo-terminal over a temporary install, as an administrator
// types it: both answers must stay off the screen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "crypto/password.h"
#include "control_env.h"
#include "integration/setup_pty.h"
#include "support/install_fixture.h"

namespace hw::control {
namespace {

using Json = hw::json::Json;
using test::Installation;
using test::PtySession;

Json auth_record(const Installation& inst) { return Json::parse(test::read_text(inst.dir() / "auth.json")); }

TEST(SetPasswordCommand, SetsThePasswordWithoutEcho) {
  test::use_test_constants();
  Installation inst;
  {
    PtySession s(inst, {"set-password"}, {{"HOURWARDEN_PBKDF2_ITERATIONS", "2000"}});
    ASSERT_TRUE(s.answer("New control password: ", "s3cret-one"));
    ASSERT_TRUE(s.answer("Confirm: ", "s3cret-one"));
    ASSERT_TRUE(s.expect("Control password set."));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.screen().find("s3cret"), std::string::npos) << s.screen();
  }
  Json rec = auth_record(inst);
  EXPECT_EQ(rec["iterations"], 2000);
  EXPECT_TRUE(crypto::verify_password("s3cret-one", rec));
  struct stat st {};
  ASSERT_EQ(::stat((inst.dir() / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Run again, the old password is not asked for: the new record replaces the old one.
  {
    PtySession s(inst, {"set-password"}, {{"HOURWARDEN_PBKDF2_ITERATIONS", "2000"}});
    ASSERT_TRUE(s.answer("New control password: ", "second"));
    ASSERT_TRUE(s.answer("Confirm: ", "second"));
    ASSERT_TRUE(s.expect("Control password set."));
    EXPECT_EQ(s.finish(), 0);
  }
  EXPECT_TRUE(crypto::verify_password("second", auth_record(inst)));
  EXPECT_FALSE(crypto::verify_password("s3cret-one", auth_record(inst)));
}

TEST(SetPasswordCommand, EmptyAndMismatchedAnswersAbortAndKeepTheRecord) {
  test::use_test_constants();
  Installation inst;
  test::write_text(inst.dir() / "auth.json", "{\"salt\": broken");
  {
    PtySession s(inst, {"set-password"});
    ASSERT_TRUE(s.answer("New control password: ", ""));
    ASSERT_TRUE(s.expect("[!] Empty password; aborted."));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.screen().find("Confirm: "), std::string::npos);
  }
  {
    PtySession s(inst, {"set-password"});
    ASSERT_TRUE(s.answer("New control password: ", "one"));
    ASSERT_TRUE(s.answer("Confirm: ", "two"));
    ASSERT_TRUE(s.expect("[!] Passwords do not match; aborted."));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.screen().find("one"), std::string::npos);
  }
  EXPECT_EQ(test::read_text(inst.dir() / "auth.json"), "{\"salt\": broken");
  // The way back from a damaged record.
  {
    PtySession s(inst, {"set-password"}, {{"HOURWARDEN_PBKDF2_ITERATIONS", "2000"}});
    ASSERT_TRUE(s.answer("New control password: ", "mended"));
    ASSERT_TRUE(s.answer("Confirm: ", "mended"));
    ASSERT_TRUE(s.expect("Control password set."));
    EXPECT_EQ(s.finish(), 0);
  }
  EXPECT_TRUE(crypto::verify_password("mended", auth_record(inst)));
}

TEST(SetPasswordCommand, AFailedWriteEndsWithStatusOne) {
  test::use_test_constants();
  Installation inst;
  std::filesystem::create_directory(inst.dir() / "auth.json");  // cannot be replaced by a file
  PtySession s(inst, {"set-password"}, {{"HOURWARDEN_PBKDF2_ITERATIONS", "2000"}});
  ASSERT_TRUE(s.answer("New control password: ", "pw"));
  ASSERT_TRUE(s.answer("Confirm: ", "pw"));
  EXPECT_EQ(s.finish(), 1);
  EXPECT_EQ(s.screen().find("Control password set."), std::string::npos);
}

}  // namespace
}  // namespace hw::control
