// The atomic writer on Windows. ReplaceFileW swaps the new content in under the old name while
// keeping the old file's ACL, so a file that protect_file locked down stays locked down; a file
// that does not exist yet is moved into place instead.
#include <windows.h>

#include <cerrno>
#include <system_error>

#include "foundation/atomic_file.h"
#include "foundation/windows_file.h"

namespace hw {

namespace fs = std::filesystem;

namespace {

using windows_file::fail;
using windows_file::Handle;
using windows_file::injected;

// Removes the temporary file on failure. The file is closed first: it was opened without sharing,
// and DeleteFileW on a file still open so fails and would leave it behind.
struct TempGuard {
  const fs::path& path;
  Handle& handle;
  bool armed = true;
  ~TempGuard() {
    if (!armed) return;
    handle.close();
    ::DeleteFileW(path.c_str());
  }
};

}  // namespace

unsigned long atomic_detail::windows_error_of(int err) {
  switch (err) {
    case ENOSPC: return ERROR_DISK_FULL;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    default: return ERROR_WRITE_FAULT;
  }
}

std::string read_file(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) fail("cannot open", path, ::GetLastError());
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) fail("cannot read", path, ::GetLastError());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void write_file_atomic(const fs::path& path, std::string_view content, bool durable,
                       std::optional<unsigned> /*mode: the caller applies the ACL*/, const std::optional<fs::path>& temp) {
  atomic_detail::refuse_directory(path);
  const fs::path tmp = temp ? *temp : atomic_detail::temp_path(path);
  if (temp) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }

  DWORD err = injected(FileStep::CreateTemp, tmp);
  Handle h(err ? INVALID_HANDLE_VALUE
               : ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!err && !h.valid()) err = ::GetLastError();
  if (err) fail("cannot create temporary file", tmp, err);
  TempGuard guard{tmp, h};

  if (DWORD e = injected(FileStep::Write, tmp)) fail("cannot write", tmp, e);
  const char* d = content.data();
  size_t left = content.size();
  while (left > 0) {
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(h.get(), d, chunk, &n, nullptr)) fail("cannot write", tmp, ::GetLastError());
    d += n;
    left -= n;
  }
  // The data reaches the disk before the file takes the old one's place.
  if (durable) {
    if (DWORD e = injected(FileStep::FlushFile, tmp)) fail("cannot flush", tmp, e);
    if (!::FlushFileBuffers(h.get())) fail("cannot flush", tmp, ::GetLastError());
  }
  if (DWORD e = injected(FileStep::Close, tmp)) fail("cannot close", tmp, e);
  if (!h.close()) fail("cannot close", tmp, ::GetLastError());

  if (DWORD e = injected(FileStep::Replace, tmp)) fail("cannot replace", path, e);
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  bool replaced = false;
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    replaced = ::ReplaceFileW(path.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                              nullptr) != 0;
    // The old file vanished in between: nothing to keep, a plain move does.
    if (!replaced) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_FILE_NOT_FOUND) fail("cannot replace", path, e);
    }
  }
  if (!replaced) {
    DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    if (!::MoveFileExW(tmp.c_str(), path.c_str(), flags)) fail("cannot replace", path, ::GetLastError());
  }
  guard.armed = false;

  // The new name lives in the directory. NTFS writes a rename to its journal lazily; a flush of
  // the directory, through a handle opened for writing with FILE_FLAG_BACKUP_SEMANTICS, puts the
  // journal and the directory's entries on the disk, so the new name survives a power loss right
  // after the call. Not every file system takes it: FAT and exFAT, some network redirectors and
  // an account that may not write the directory refuse the open or the flush. As when POSIX
  // refuses fsync on a directory, the new file still stands whole and the flush is skipped: a
  // power loss then finds the old file or the new one, never a part of either.
  if (durable) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (!injected(FileStep::FlushDir, dir)) {
      Handle d(::CreateFileW(dir.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (d.valid()) ::FlushFileBuffers(d.get());
    }
  }
}

}  // namespace hw
