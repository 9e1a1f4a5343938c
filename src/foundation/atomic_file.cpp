#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace hw {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

std::string temp_name(const fs::path& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return "." + path.filename().string() + "." + buf + ".tmp";
}
}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) fail("cannot read", path);
  return ss.str();
}

void write_file_atomic(const fs::path& path, std::string_view content, bool durable,
                       std::optional<unsigned> mode) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path tmp = dir / temp_name(path);

  struct stat old {};
  bool had_old = ::stat(path.c_str(), &old) == 0;

  const mode_t create_mode = mode ? static_cast<mode_t>(*mode & 07777)
                                  : had_old ? (old.st_mode & 07777) : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
  if (fd < 0) fail("cannot create temporary file", tmp);
  auto cleanup = [&] {
    ::close(fd);
    ::unlink(tmp.c_str());
  };
  const char* d = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, d, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      cleanup();
      errno = e;
      fail("cannot write", tmp);
    }
    d += n;
    left -= static_cast<size_t>(n);
  }
  if (had_old) {
    // The replacement keeps the protection the old file was given. Changing the owner needs
    // privileges; an unprivileged writer owns its own file anyway.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) { /* not permitted: keep ours */ }
  }
  // An asked-for mode is set exactly (the umask may have narrowed it); otherwise the old bits.
  if (mode) {
    ::fchmod(fd, create_mode);
  } else if (had_old) {
    ::fchmod(fd, old.st_mode & 07777);
  }
  if (durable && ::fsync(fd) != 0) {
    int e = errno;
    cleanup();
    errno = e;
    fail("cannot flush", tmp);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("cannot close", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("cannot replace", path);
  }
  if (durable) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
}

}  // namespace hw
