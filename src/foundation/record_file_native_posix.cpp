// The record writer on POSIX systems: pwrite on a descriptor kept open, fdatasync now and then.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/atomic_file.h"
#include "foundation/record_file.h"
#include "foundation/unique_fd.h"

namespace hw {

namespace fs = std::filesystem;

struct RecordFile::Open {
  UniqueFd fd;
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// The whole content at offset 0; the errno of a failure, or EIO for a short write.
int overwrite(int fd, std::string_view content) {
  ssize_t n;
  do {
    n = ::pwrite(fd, content.data(), content.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  return static_cast<size_t>(n) == content.size() ? 0 : EIO;
}

int sync_data(int fd) {
#if defined(__linux__)
  // The data only: the modification time need not reach the disk for the count to survive.
  return ::fdatasync(fd) == 0 ? 0 : errno;
#else
  return ::fsync(fd) == 0 ? 0 : errno;
#endif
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
  if (open_ && open_->path == path) {
    struct stat now {};
    // The same file, still of this length: the bytes are overwritten where they are.
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == open_->dev && now.st_ino == open_->ino &&
        static_cast<size_t>(now.st_size) == content.size()) {
      int e = atomic_detail::step(FileStep::Overwrite, path);
      if (!e) e = overwrite(open_->fd.get(), content);
      if (e) {
        // The next write starts over with a whole new file.
        open_.reset();
        unflushed_ = 0;
        fail("cannot write", path, e);
      }
      if (++unflushed_ >= flush_every_) flush_locked();
      return;
    }
  }
  // Anything written in place to an earlier file is beside the point now; the new file is
  // written durably.
  open_.reset();
  unflushed_ = 0;
  write_file_atomic(path, content, true);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0) {
    open_ = std::make_unique<Open>();
    open_->fd = std::move(fd);
    open_->path = path;
    open_->dev = st.st_dev;
    open_->ino = st.st_ino;
  }
}

void RecordFile::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

void RecordFile::flush_locked() {
  if (!open_ || unflushed_ == 0) return;
  int e = atomic_detail::step(FileStep::FlushRecord, open_->path);
  if (!e) e = sync_data(open_->fd.get());
  if (e) {
    const fs::path path = open_->path;
    open_.reset();
    unflushed_ = 0;
    fail("cannot flush", path, e);
  }
  unflushed_ = 0;
}

}  // namespace hw
