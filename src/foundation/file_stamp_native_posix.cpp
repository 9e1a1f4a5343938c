#include <sys/stat.h>

#include "foundation/file_stamp.h"

namespace hw {

namespace {
std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }
}  // namespace

FileStamp FileStamp::of(const std::filesystem::path& path) {
  struct stat st{};
  FileStamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
#ifdef __APPLE__
  s.mtime_ns = ns_of(st.st_mtimespec);
  s.ctime_ns = ns_of(st.st_ctimespec);
#else
  s.mtime_ns = ns_of(st.st_mtim);
  s.ctime_ns = ns_of(st.st_ctim);
#endif
  return s;
}

}  // namespace hw
