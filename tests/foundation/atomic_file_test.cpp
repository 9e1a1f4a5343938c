#include <sys/stat.h>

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

TEST(ReadFile, AReadThatFailsPartWayIsAnErrorNotAShortFile) {
  // /proc/self/mem opens as a regular file and fails on its first read (nothing is mapped at 0).
  EXPECT_THROW(read_file("/proc/self/mem"), fs::filesystem_error);
  EXPECT_THROW(read_file("/nonexistent/hw-file"), fs::filesystem_error);
}

}  // namespace
}  // namespace hw::test
