#include <windows.h>

#include "foundation/file_stamp.h"

namespace hw {

namespace {
// FILETIME and FILE_BASIC_INFO count 100 ns steps since 1601; the watch compares them with the
// wall clock's epoch. Zero (a time the file system does not keep) stays zero.
std::int64_t ns_since_epoch(std::uint64_t ticks) {
  constexpr std::uint64_t EPOCH_DIFF_100NS = 116444736000000000ULL;
  if (ticks == 0) return 0;
  return static_cast<std::int64_t>(ticks - EPOCH_DIFF_100NS) * 100;
}
}  // namespace

FileStamp FileStamp::of(const std::filesystem::path& path) {
  FileStamp s;
  // Opened for no access at all, sharing everything: a writer holding the file is not disturbed.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return s;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  // The change time moves with every write and every change of the file's attributes, its
  // modification time included: a rewrite of the same length whose old modification time was put
  // back (cp -p, an unpacked backup) still shows. FAT keeps none, and reads as zero.
  FILE_BASIC_INFO basic{};
  const BOOL have_basic = ok && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(h);
  if (!ok) return s;
  s.exists = true;
  s.device = info.dwVolumeSerialNumber;
  s.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.mtime_ns = ns_since_epoch((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                              info.ftLastWriteTime.dwLowDateTime);
  if (have_basic) s.ctime_ns = ns_since_epoch(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
  return s;
}

}  // namespace hw
