#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/in_place_file.h"

namespace hw {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}
}  // namespace

std::optional<unsigned> regular_file_mode(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

void write_file_in_place(const fs::path& path, std::string_view content, std::optional<unsigned> mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) fail("cannot open for writing", path, errno);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail("cannot write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  int err = 0;
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err) fail("cannot write", path, err);
}

}  // namespace hw
