#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "foundation/file_stamp.h"
#include "support/temp_dir.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Sets the file's modification time to `ns` since the epoch, as `touch -d` or `cp -p` would, to
// the file system's own precision (nanoseconds; 100 ns steps on Windows).
void set_mtime_ns(const fs::path& p, std::int64_t ns) {
#ifdef _WIN32
  HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  constexpr std::uint64_t EPOCH_DIFF_100NS = 116444736000000000ULL;
  const std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100) + EPOCH_DIFF_100NS;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  const BOOL ok = ::SetFileTime(h, nullptr, &ft, &ft);
  ::CloseHandle(h);
  ASSERT_TRUE(ok);
#else
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
#endif
}

void set_mtime(const fs::path& p, Clock::time_point t) {
  set_mtime_ns(p, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void rewrite_in_place(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every way a writer changes the file, each seen once; a file left alone is never read again once
// it has been quiet for longer than the racy window.
TEST(FileWatch, EveryKindOfWriteIsSeenOnceAndAQuietFileNotAgain) {
  TempDir dir;
  const fs::path p = dir.path() / "config.json";
  write_text(p, "{\"a\": 1}");
  // "Now" an hour after every write here: no stamp is racy, so each answer is the stamp's alone.
  FileWatch watch(p, {}, [] { return Clock::now() + 1h; });
  EXPECT_TRUE(watch.changed()) << "the first look";
  EXPECT_FALSE(watch.changed());

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"replaced by a rename (a new inode)", [&] {
         write_text(dir.path() / "next", "{\"a\": 2}");
         fs::rename(dir.path() / "next", p);
       }},
      {"rewritten in place with another size", [&] { rewrite_in_place(p, "{\"a\": 22}"); }},
      {"rewritten in place with the same size, its old time put back",
       [&] {
         const FileStamp before = FileStamp::of(p);
         rewrite_in_place(p, "{\"a\": 33}");
         set_mtime_ns(p, before.mtime_ns);
         ASSERT_EQ(FileStamp::of(p).mtime_ns, before.mtime_ns) << "the old time is back";
         ASSERT_EQ(FileStamp::of(p).size, before.size);
       }},
      {"touched only", [&] { set_mtime(p, Clock::now() - 5min); }},
      {"deleted", [&] { fs::remove(p); }},
      {"created again", [&] { write_text(p, "{}"); }},
  };
  for (const Change& c : changes) {
    // Each write lands in a later step of the file system's clock than the look before it; two in
    // the same step are the next test's case.
    std::this_thread::sleep_for(20ms);
    c.make();
    EXPECT_TRUE(watch.changed()) << c.what;
    EXPECT_FALSE(watch.changed()) << c.what << ": seen twice";
  }
}

// A stamp that could hide a second write (the file was written within one time step of the look)
// is not trusted: the reader reads again until the file has been quiet long enough.
TEST(FileWatch, AJustWrittenFileIsReadAgainUntilItHasBeenQuietForTheWindow) {
  const Clock::time_point written = Clock::time_point(std::chrono::seconds(1'800'000'000));
  FileStamp stamp{.exists = true, .device = 1, .inode = 7, .size = 10, .mtime_ns = 0, .ctime_ns = 0};
  stamp.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
  Clock::time_point now = written;
  FileWatch watch("config.json", [&](const fs::path&) { return stamp; }, [&] { return now; }, 2s);

  struct Look {
    const char* when;
    std::chrono::milliseconds after_write;
    bool expect_changed;
  };
  for (const Look& l : {Look{"the first look, right after the write", 0ms, true},
                        Look{"same stamp, still within the window", 900ms, true},
                        Look{"same stamp, at the window's edge", 1999ms, true},
                        Look{"same stamp, the file now quiet for the window", 2500ms, true},
                        Look{"same stamp, already trusted", 3000ms, false},
                        Look{"same stamp, an hour on", 3600s, false}}) {
    now = written + l.after_write;
    EXPECT_EQ(watch.changed(), l.expect_changed) << l.when;
  }

  // A missing file is no racy stamp: once seen missing, it stays unchanged until it comes back.
  stamp = FileStamp{};
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
  watch.reset();
  EXPECT_TRUE(watch.changed()) << "after a reset";
}

}  // namespace
}  // namespace hw::test
