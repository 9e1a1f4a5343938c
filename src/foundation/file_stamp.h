#pragma once
// Noticing that a file changed without reading it: its identity (device and inode, or the volume
// and file index on Windows), size and change times, compared with the last look. Used where a
// file is polled on every tick and reading and parsing it each time would be the larger cost.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace hw {

struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // since the epoch, as the file system keeps it
  std::int64_t ctime_ns = 0;  // status change (POSIX), ChangeTime (Windows); 0 where the file system keeps none

  bool operator==(const FileStamp&) const = default;

  // The stamp of `path` now (a symbolic link is followed); `exists` false when it cannot be read.
  static FileStamp of(const std::filesystem::path& path);
};

// Answers "may the file have changed since I last read it?" for one reader. A file system keeps
// modification times in steps (a jiffy, a second, two seconds on FAT), so two writes within one
// step of each other can leave size and times equal, and an inode freed by one rename can come back
// with the next. A stamp whose modification time was still that close to "now" when it was taken
// is therefore never trusted: the reader is told to read again until the file has been quiet for
// longer than `racy_window`. The answer errs towards reading: never a missed change.
class FileWatch {
 public:
  using Stamper = std::function<FileStamp(const std::filesystem::path&)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit FileWatch(std::filesystem::path path, Stamper stamper = {}, WallClock now = {},
                     std::chrono::milliseconds racy_window = std::chrono::seconds(2));

  // True on the first call and whenever the file may differ from what the caller read after the
  // previous true answer. Take it BEFORE reading the file: a write that lands between this call and
  // the read is then seen again at the next call.
  bool changed();
  // Forgets the last look: the next changed() answers true.
  void reset();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  Stamper stamper_;
  WallClock now_;
  std::chrono::milliseconds racy_window_;
  std::optional<FileStamp> last_;
  bool racy_ = false;
};

}  // namespace hw
