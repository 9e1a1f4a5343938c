#include <windows.h>

#include "foundation/file_stamp.h"

namespace hw {

FileStamp FileStamp::of(const std::filesystem::path& path) {
  FileStamp s;
  // Opened for no access at all, sharing everything: a writer holding the file is not disturbed.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return s;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return s;
  s.exists = true;
  s.device = info.dwVolumeSerialNumber;
  s.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // FILETIME counts 100 ns steps since 1601; the watch compares it with the wall clock's epoch.
  const std::uint64_t ft = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t EPOCH_DIFF_100NS = 116444736000000000ULL;
  s.mtime_ns = static_cast<std::int64_t>(ft - EPOCH_DIFF_100NS) * 100;
  return s;
}

}  // namespace hw
