// The atomic writer on POSIX systems: open/fsync/rename on descriptors that close themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/atomic_file.h"
#include "foundation/unique_fd.h"

namespace hw {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Runs one step unless the test hook fails it; gives 0 or the errno of the failure.
template <class F>
int attempt(FileStep s, const fs::path& p, F&& op) {
  if (int injected = atomic_detail::step(s, p)) return injected;
  return op() ? 0 : errno;
}

bool write_all(int fd, std::string_view content) {
  const char* d = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, d, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    d += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Removes the temporary file unless the replace went through.
struct TempGuard {
  const fs::path& path;
  bool armed = true;
  ~TempGuard() {
    if (armed) ::unlink(path.c_str());
  }
};

}  // namespace

std::string read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail("cannot open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void write_file_atomic(const fs::path& path, std::string_view content, bool durable,
                       std::optional<unsigned> mode, const std::optional<fs::path>& temp) {
  atomic_detail::refuse_directory(path);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path tmp = temp ? *temp : atomic_detail::temp_path(path);
  if (temp) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }

  struct stat old {};
  const bool had_old = ::stat(path.c_str(), &old) == 0;
  const mode_t create_mode = mode ? static_cast<mode_t>(*mode & 07777)
                                  : had_old ? (old.st_mode & 07777) : 0644;

  UniqueFd fd;
  if (int e = attempt(FileStep::CreateTemp, tmp, [&] {
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
        return static_cast<bool>(fd);
      }))
    fail("cannot create temporary file", tmp, e);
  TempGuard guard{tmp};

  if (int e = attempt(FileStep::Write, tmp, [&] { return write_all(fd.get(), content); }))
    fail("cannot write", tmp, e);
  if (had_old) {
    // The replacement keeps the protection the old file was given. Changing the owner needs
    // privileges; an unprivileged writer owns its own file anyway.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) { /* not permitted: keep ours */ }
  }
  // An asked-for mode is set exactly (the umask may have narrowed it); otherwise the old bits.
  if (mode || had_old) ::fchmod(fd.get(), create_mode);

  // The data must be on the disk before the rename makes it the file: otherwise a power loss
  // can leave the new name pointing at an empty file.
  if (durable) {
    if (int e = attempt(FileStep::FlushFile, tmp, [&] { return ::fsync(fd.get()) == 0; }))
      fail("cannot flush", tmp, e);
  }
  if (int e = attempt(FileStep::Close, tmp, [&] { return fd.close() == 0; })) fail("cannot close", tmp, e);
  if (int e = attempt(FileStep::Replace, tmp, [&] { return ::rename(tmp.c_str(), path.c_str()) == 0; }))
    fail("cannot replace", path, e);
  guard.armed = false;

  // The rename itself lives in the directory: flush that too, so the new name survives.
  if (durable) {
    attempt(FileStep::FlushDir, dir, [&] {
      UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return dfd && ::fsync(dfd.get()) == 0;
    });
  }
}

}  // namespace hw
