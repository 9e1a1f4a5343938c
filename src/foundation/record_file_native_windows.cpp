// The record writer on Windows: WriteFile at offset 0 of the file the last durable replace made,
// FlushFileBuffers now and then.
//
// No handle is kept open between writes. A handle held by the service would leave a deleted usage
// file's name pending deletion (on file systems without POSIX delete semantics, and under Wine)
// until the service let go of it, so that an editor's or a restore's new file could not take the
// name, and it would keep the file from being renamed over. Each write opens the file by its name
// instead, when its stamp (volume, file index, size, modification and change times) is still the
// one this writer left: the file is then the one it made and nobody has written it since. Any
// other file at the name (replaced, removed and made again, written by someone else) gets the
// durable replace. An open costs far less than the replace's two flushes.
//
// The flush opens the file the same way: the cache keeps one copy of a file's data whatever handle
// wrote it, so FlushFileBuffers on any handle with write access puts every in-place write on the
// disk.
#include <windows.h>

#include <system_error>

#include "foundation/atomic_file.h"
#include "foundation/file_stamp.h"
#include "foundation/record_file.h"
#include "foundation/windows_file.h"

namespace hw {

namespace fs = std::filesystem;

struct RecordFile::Open {
  fs::path path;
  FileStamp stamp;  // as this writer's last write left the file
};

namespace {

using windows_file::fail;
using windows_file::Handle;
using windows_file::injected;

// Opened for writing, sharing everything: a reader (the tray, `hourwarden status`) is never
// locked out while a write is under way.
HANDLE open_for_write(const fs::path& path) {
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The whole content at offset 0; the error of a failure, or ERROR_WRITE_FAULT for a short write.
DWORD overwrite(HANDLE h, std::string_view content) {
  OVERLAPPED at{};  // offset 0; the handle is synchronous, so the call returns when the write is done
  DWORD n = 0;
  if (!::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, &at)) return ::GetLastError();
  return n == content.size() ? 0 : ERROR_WRITE_FAULT;
}

}  // namespace

RecordFile::RecordFile(unsigned flush_every) : flush_every_(flush_every == 0 ? 1 : flush_every) {}
RecordFile::~RecordFile() = default;

unsigned RecordFile::unflushed() const {
  std::lock_guard lock(mutex_);
  return unflushed_;
}

void RecordFile::write(const fs::path& path, std::string_view content) {
  std::lock_guard lock(mutex_);
  if (open_ && open_->path == path && content.size() == open_->stamp.size && FileStamp::of(path) == open_->stamp) {
    // The file this writer left, of this length: the bytes are overwritten where they are.
    auto give_up = [&](DWORD e) {
      // The next write starts over with a whole new file.
      open_.reset();
      unflushed_ = 0;
      fail("cannot write", path, e);
    };
    DWORD e = injected(FileStep::Overwrite, path);
    if (e) give_up(e);
    Handle h(open_for_write(path));
    if (!h.valid()) give_up(::GetLastError());
    if ((e = overwrite(h.get(), content)) != 0) give_up(e);
    if (!h.close()) give_up(::GetLastError());
    open_->stamp = FileStamp::of(path);
    if (++unflushed_ >= flush_every_) flush_locked();
    return;
  }
  // Anything written in place to an earlier file is beside the point now; the new file is
  // written durably.
  open_.reset();
  unflushed_ = 0;
  write_file_atomic(path, content, true);
  FileStamp stamp = FileStamp::of(path);
  if (stamp.exists) open_ = std::make_unique<Open>(Open{path, stamp});
}

void RecordFile::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

void RecordFile::flush_locked() {
  if (!open_ || unflushed_ == 0) return;
  const fs::path path = open_->path;
  auto give_up = [&](DWORD e) {
    open_.reset();
    unflushed_ = 0;
    fail("cannot flush", path, e);
  };
  if (DWORD e = injected(FileStep::FlushRecord, path)) give_up(e);
  if (FileStamp::of(path) != open_->stamp) {
    // Replaced or removed meanwhile: what was written in place went with the old file, and the
    // next write makes a whole new one.
    open_.reset();
    unflushed_ = 0;
    return;
  }
  Handle h(open_for_write(path));
  if (!h.valid()) give_up(::GetLastError());
  if (!::FlushFileBuffers(h.get())) give_up(::GetLastError());
  unflushed_ = 0;
}

}  // namespace hw
