#include "foundation/file_stamp.h"

namespace hw {

FileWatch::FileWatch(std::filesystem::path path, Stamper stamper, WallClock now, std::chrono::milliseconds racy_window)
    : path_(std::move(path)),
      stamper_(stamper ? std::move(stamper) : Stamper(&FileStamp::of)),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })),
      racy_window_(racy_window) {}

bool FileWatch::changed() {
  const FileStamp s = stamper_(path_);
  const bool differs = !last_ || *last_ != s || racy_;
  if (!differs) return false;
  last_ = s;
  // Written within one time step of now: a second write in the same step would look the same.
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  const auto window_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(racy_window_).count();
  racy_ = s.exists && now_ns - s.mtime_ns < window_ns;
  return true;
}

void FileWatch::reset() {
  last_.reset();
  racy_ = false;
}

}  // namespace hw
