#include <regex>

#include "foundation/log.h"
#include "test_env.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;

class Log : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    set_log_file_for_tests(dir() / "test-notify.log");
    set_log_console(nullptr);
  }
};

TEST_F(Log, LineFormatAndUnchangedUtf8) {
  notify("Remaining: 5 minutes – ünïcode 時間");
  std::string all = read_text(dir() / "test-notify.log");
  EXPECT_TRUE(std::regex_match(all, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Remaining: 5 minutes – ünïcode 時間\n)")))
      << all;
}

TEST_F(Log, ConsoleCopyGoesToTheChosenStream) {
  std::FILE* f = std::tmpfile();
  set_log_console(f);
  notify("hello");
  std::rewind(f);
  char buf[64] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  set_log_console(nullptr);
  EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(R"(\[[0-9: -]{19}\] hello\n)")));
}

TEST_F(Log, RotatesIntoThreeBackupsAndNeverOvershootsByMoreThanALine) {
  fs::path log = dir() / "test-notify.log";
  const std::string payload(100 * 1024, 'x');  // ~100 KiB lines: 21 per 2 MiB file
  for (int i = 0; i < 120; ++i) {
    notify(payload);
    ASSERT_LE(fs::file_size(log), LOG_MAX_BYTES + payload.size() + 32);
  }
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(log.string() + "." + std::to_string(n))) << n;
  EXPECT_FALSE(fs::exists(log.string() + ".4"));
  int files = 0;
  for (auto& e : fs::directory_iterator(dir())) files += e.path().filename().string().rfind("test-notify.log", 0) == 0;
  EXPECT_EQ(files, 4);
}

TEST_F(Log, UnwritableLogReportsAndCarriesOn) {
  set_log_file_for_tests(dir() / "no-such-dir" / "notify.log");
  std::FILE* f = std::tmpfile();
  set_log_console(f);
  notify("still fine");
  std::rewind(f);
  char buf[256] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  set_log_console(nullptr);
  std::string out(buf);
  EXPECT_NE(out.find("] still fine\nFailed to write log: "), std::string::npos) << out;
}

}  // namespace
}  // namespace hw::test
