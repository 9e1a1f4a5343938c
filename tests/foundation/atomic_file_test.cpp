#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "file_steps.h"
#include "foundation/atomic_file.h"
#include "test_env.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public FoundationTest {};

TEST_F(AtomicFile, DurableFlushesTheDataBeforeTheRenameAndTheDirectoryAfter) {
  fs::path f = dir() / "usage_file.json";
  {
    FileSteps rec;
    write_file_atomic(f, "new", /*durable=*/true);
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"create", "write", "flush-file", "close", "replace", "flush-dir"}));
    EXPECT_EQ(rec.paths.back(), dir());
  }
  {
    FileSteps rec;
    write_file_atomic(f, "newer", /*durable=*/false);
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"create", "write", "close", "replace"}));
  }
  EXPECT_EQ(read_text(f), "newer");
}

TEST_F(AtomicFile, AFailingStepLeavesTheOldFileAndNoTemporaryFile) {
  fs::path f = dir() / "config.json";
  for (FileStep s : {FileStep::CreateTemp, FileStep::Write, FileStep::FlushFile, FileStep::Close, FileStep::Replace}) {
    write_text(f, "old rules");
    FileSteps rec;
    rec.fail_at = s;
    EXPECT_THROW(write_file_atomic(f, "new rules", true), fs::filesystem_error) << file_step_name(s);
    EXPECT_EQ(read_text(f), "old rules") << file_step_name(s);
    EXPECT_TRUE(temp_leftovers(dir()).empty()) << file_step_name(s);
  }
  // Once the rename is done the new file stands, even when the directory cannot be flushed.
  FileSteps rec;
  rec.fail_at = FileStep::FlushDir;
  write_file_atomic(f, "new rules", true);
  EXPECT_EQ(read_text(f), "new rules");
}

// A directory in the file's place is an error on every platform, and the directory, its content and
// the folder around it stay as they were, durable or not.
TEST_F(AtomicFile, ADirectoryInTheFilesPlaceIsRefusedAndLeftWhole) {
  for (bool durable : {false, true}) {
    fs::path target = dir() / (durable ? "durable.json" : "plain.json");
    fs::create_directories(target);
    write_text(target / "inside.txt", "kept");
    EXPECT_THROW(write_file_atomic(target, "new", durable), fs::filesystem_error) << durable;
    EXPECT_TRUE(fs::is_directory(target)) << durable;
    EXPECT_EQ(read_text(target / "inside.txt"), "kept") << durable;
    EXPECT_TRUE(temp_leftovers(dir()).empty()) << durable;
    // With a fixed temporary name too.
    EXPECT_THROW(write_file_atomic(target, "new", durable, std::nullopt, dir() / "fixed.tmp"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(fs::exists(dir() / "fixed.tmp"));
  }
}

#ifdef _WIN32
// A real failure, not an injected one: another process holds the file open without letting it be
// deleted or renamed, so the replace fails. The old content stays and no temporary file is left.
TEST_F(AtomicFile, AFileHeldOpenByAnotherHandleKeepsItsOldContent) {
  fs::path f = dir() / "config.json";
  write_text(f, "old rules");
  HANDLE held = ::CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Wine's ReplaceFileW keeps the replacement file open after this failure, so the temporary file
  // cannot be deleted there (README, platform notes); Windows itself is held to it.
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  for (bool durable : {false, true}) {
    EXPECT_THROW(write_file_atomic(f, "new rules", durable), fs::filesystem_error) << durable;
    EXPECT_EQ(read_text(f), "old rules") << durable;
    if (!wine) EXPECT_TRUE(temp_leftovers(dir()).empty()) << durable;
  }
  ::CloseHandle(held);
  EXPECT_EQ(read_text(f), "old rules");
  write_file_atomic(f, "new rules", true);
  EXPECT_EQ(read_text(f), "new rules");
}
#else
TEST_F(AtomicFile, KeepsTheOldModeUnlessAnExactOneIsAsked) {
  fs::path f = dir() / "auth.json";
  auto mode = [&] {
    struct stat st {};
    ::stat(f.c_str(), &st);
    return st.st_mode & 07777;
  };
  write_text(f, "x");
  ::chmod(f.c_str(), 0640);
  write_file_atomic(f, "y", false);
  EXPECT_EQ(mode(), 0640u);
  write_file_atomic(f, "z", false, 0600);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(read_text(f), "z");
}
#endif

TEST(ReadFile, AReadThatFailsPartWayIsAnErrorNotAShortFile) {
#ifndef _WIN32
  // /proc/self/mem opens as a regular file and fails on its first read (nothing is mapped at 0).
  EXPECT_THROW(read_file("/proc/self/mem"), fs::filesystem_error);
#endif
  EXPECT_THROW(read_file("/nonexistent/hw-file"), fs::filesystem_error);
}

}  // namespace
}  // namespace hw::test
