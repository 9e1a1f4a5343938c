#include <optional>

#include "file_steps.h"
#include "foundation/config.h"
#include "foundation/state.h"
#include "support/fake_runner.h"
#include "test_env.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using hw::json::Json;

class UsageFile : public FoundationTest {};

TEST_F(UsageFile, ExactOneLineLayout) {
  state::update_usage_file({"2026-12-15", 3605});
  EXPECT_EQ(read_text(paths::USAGE_FILE()), R"({"date": "2026-12-15", "seconds": 3605})");
  EXPECT_EQ(state::read_usage_file(), (Json{{"date", "2026-12-15"}, {"seconds", 3605}}));
}

TEST_F(UsageFile, ReadGivesWhateverJsonIsThereOrNull) {
  EXPECT_TRUE(state::read_usage_file().is_null());
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0].rfind("Unknown error happened at read_usage_file(): ", 0), 0u);
  write_text(paths::USAGE_FILE(), "[1, 2]");
  EXPECT_EQ(state::read_usage_file(), Json::array({1, 2}));
  write_text(paths::USAGE_FILE(), "7");
  EXPECT_EQ(state::read_usage_file(), 7);
  write_text(paths::USAGE_FILE(), "{\"date\": \"2026-12-");
  EXPECT_TRUE(state::read_usage_file().is_null());
}

TEST_F(UsageFile, AFailureThatRepeatsIsLoggedOncePerChange) {
  auto failures = [&] {
    size_t n = 0;
    for (const auto& l : log_lines()) n += l.rfind("Unknown error happened at read_usage_file(): ", 0) == 0;
    return n;
  };
  // Each step: what the file holds (none: missing), whether it reads, and the failure lines so far.
  struct Step {
    const char* what;
    std::optional<std::string> content;
    bool readable;
    size_t logged_after;
  };
  for (const Step& s : {Step{"missing, read as often as a tray does in a minute", std::nullopt, false, 1},
                        Step{"half-written: another failure", std::string("{\"date\": \"2026-"), false, 2},
                        Step{"readable again", std::string(R"({"date": "2026-12-15", "seconds": 5})"), true, 2},
                        Step{"missing once more: said again", std::nullopt, false, 3}}) {
    std::error_code ec;
    fs::remove(paths::USAGE_FILE(), ec);
    if (s.content) write_text(paths::USAGE_FILE(), *s.content);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(state::read_usage_file().is_null(), !s.readable) << s.what;
    EXPECT_EQ(failures(), s.logged_after) << s.what;
  }
}

TEST_F(UsageFile, ProtectCreatesOnlyWhenMissingAndAlwaysProtects) {
  const std::string f = paths::USAGE_FILE().string();
  const std::vector<proc::Argv> protect = {{"chown", "root:root", f}, {"chmod", "644", f}};
  FakeRunner r;
  state::protect_usage_file("2026-12-15", Platform::Linux, r);
  EXPECT_EQ(read_text(paths::USAGE_FILE()), R"({"date": "2026-12-15", "seconds": 0})");
  EXPECT_EQ(r.argvs(), protect);

  state::update_usage_file({"2026-12-15", 50});
  FakeRunner again;
  state::protect_usage_file("2026-12-16", Platform::Linux, again);
  EXPECT_EQ(read_text(paths::USAGE_FILE()), R"({"date": "2026-12-15", "seconds": 50})");
  EXPECT_EQ(again.argvs(), protect);
}

TEST_F(UsageFile, ProtectThatCannotCreateTheFileLogsAndRunsNothing) {
  FakeRunner r;
  FileSteps steps;
  steps.fail_at = FileStep::Write;
  state::protect_usage_file("2026-12-15", Platform::Linux, r);
  EXPECT_TRUE(r.calls().empty());
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0].rfind("Failed protect_usage_file: ", 0), 0u);
  EXPECT_FALSE(fs::exists(paths::USAGE_FILE()));
}

// A power loss must never leave an empty or partial file that restarts the day's budget. A new
// file, and a count of another length, is a durable replace (data flushed before the rename, the
// directory after it); a count of the file's length is written in place (its bytes stay in one
// disk sector) and flushed every USAGE_FLUSH_EVERY writes and when asked, before a power action.
TEST_F(UsageFile, WholeAtEveryStepAndOnTheDiskOnScheduleAndWhenAsked) {
  const std::vector<std::string> durable = {"create", "write", "flush-file", "close", "replace", "flush-dir"};
  auto text = [](long long s) { return state::usage_file_text({"2026-12-15", s}); };
  struct Step {
    const char* what;
    long long seconds;  // < 0: flush_usage_file() instead of a write
    std::vector<std::string> steps;
  };
  std::vector<Step> plan = {
      {"first write", 5, durable},
      {"one more digit", 10, durable},
      {"flush with nothing written in place", -1, {}},
  };
  // Two-digit counts from 15 on: in place, the USAGE_FLUSH_EVERY-th one flushed.
  long long s = 10;
  for (unsigned i = 1; i <= state::USAGE_FLUSH_EVERY; ++i) {
    s += 5;
    std::vector<std::string> expected = {"overwrite"};
    if (i == state::USAGE_FLUSH_EVERY) expected.push_back("flush-record");
    plan.push_back({"same length", s, expected});
  }
  plan.push_back({"same length after the flush", s + 5, {"overwrite"}});
  plan.push_back({"before a power action", -1, {"flush-record"}});
  plan.push_back({"nothing new to flush", -1, {}});
  plan.push_back({"day change: shorter", 0, durable});
  long long last = 0;
  for (const auto& step : plan) {
    FileSteps steps;
    if (step.seconds < 0) {
      state::flush_usage_file();
    } else {
      state::update_usage_file({"2026-12-15", step.seconds});
      last = step.seconds;
    }
    EXPECT_EQ(steps.steps, step.steps) << step.what;
    EXPECT_EQ(read_text(paths::USAGE_FILE()), text(last)) << step.what;
  }
  EXPECT_TRUE(log_lines().empty());

  // The file replaced behind the writer's back (an editor, a restore): the next count goes to
  // the new file, durably, not into the descriptor of the old one.
  fs::remove(paths::USAGE_FILE());
  write_text(paths::USAGE_FILE(), text(7));
  {
    FileSteps steps;
    state::update_usage_file({"2026-12-15", 8});
    EXPECT_EQ(steps.steps, durable);
  }
  EXPECT_EQ(read_text(paths::USAGE_FILE()), text(8));

  // A failed in-place write is logged, and the next count starts over with a whole file.
  {
    FileSteps steps;
    steps.fail_at = FileStep::Overwrite;
    state::update_usage_file({"2026-12-15", 9});
    EXPECT_EQ(steps.steps, (std::vector<std::string>{"overwrite"}));
  }
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0].rfind("Failed update_usage_file.: ", 0), 0u);
  {
    FileSteps steps;
    state::update_usage_file({"2026-12-15", 9});
    EXPECT_EQ(steps.steps, durable);
  }
  EXPECT_EQ(read_text(paths::USAGE_FILE()), text(9));

  fs::remove(paths::USAGE_FILE());
  FileSteps steps;
  FakeRunner r;
  state::protect_usage_file("2026-12-15", Platform::Linux, r);
  EXPECT_EQ(steps.steps, durable);
}

TEST_F(UsageFile, UpdateFailureIsLoggedNotThrown) {
  fs::create_directory(paths::USAGE_FILE());  // a directory where the file should be
  state::update_usage_file({"2026-12-15", 5});
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0].rfind("Failed update_usage_file.: ", 0), 0u);
}

TEST(WindowsAcl, CommandListsPerProtectionLevel) {
  EXPECT_EQ(state::windows_acl_commands("C:\\hw\\config.json", true),
            (std::vector<proc::Argv>{
                {"icacls", "C:\\hw\\config.json", "/grant:r", "*S-1-5-18:(F)", "*S-1-5-32-544:(F)", "*S-1-5-32-545:(R)"},
                {"icacls", "C:\\hw\\config.json", "/inheritance:r"}}));
  EXPECT_EQ(state::windows_acl_commands("a", false),
            (std::vector<proc::Argv>{{"icacls", "a", "/grant:r", "*S-1-5-18:(F)", "*S-1-5-32-544:(F)"},
                                     {"icacls", "a", "/remove:g", "*S-1-5-32-545"},
                                     {"icacls", "a", "/inheritance:r"}}));
}

class Protect : public FoundationTest {};

TEST_F(Protect, PosixOwnersAndModes) {
  fs::path f = dir() / "auth.json";
  write_text(f, "{}");
  struct Case {
    Platform platform;
    bool world;
    std::vector<proc::Argv> expect;
  } cases[] = {
      {Platform::Linux, true, {{"chown", "root:root", f.string()}, {"chmod", "644", f.string()}}},
      {Platform::Linux, false, {{"chown", "root:root", f.string()}, {"chmod", "600", f.string()}}},
      {Platform::Darwin, true, {{"chown", "root:wheel", f.string()}, {"chmod", "644", f.string()}}},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.on({"chown"}, FakeRunner::fail(1));  // unprivileged: fails, silently
    state::protect_file(f, c.world, c.platform, r);
    EXPECT_EQ(r.argvs(), c.expect);
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Protect, MissingPathRunsNothing) {
  FakeRunner r;
  state::protect_file(dir() / "missing.json", true, Platform::Windows, r);
  state::protect_file(dir() / "missing.json", true, Platform::Linux, r);
  EXPECT_TRUE(r.calls().empty());
}

TEST_F(Protect, WindowsStopsAtFirstFailingStep) {
  fs::path f = dir() / "device.json";
  write_text(f, "{}");
  FakeRunner r;
  r.on({"icacls", f.string(), "/grant:r"}, FakeRunner::fail(5));
  state::protect_file(f, false, Platform::Windows, r);
  ASSERT_EQ(r.calls().size(), 1u);  // inheritance left as it was
  EXPECT_EQ(log_lines(), std::vector<std::string>{"icacls failed (5): icacls " + f.string() +
                                                  " /grant:r *S-1-5-18:(F) *S-1-5-32-544:(F)"});
}

TEST_F(Protect, CommandThatCannotStartIsLogged) {
  fs::path f = dir() / "config.json";
  write_text(f, "{}");
  FakeRunner r;
  r.on({"chown"}, FakeRunner::not_found());
  state::protect_file(f, true, Platform::Linux, r);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0].rfind("Failed protect_file " + f.string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace hw::test
