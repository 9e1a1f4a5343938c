#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log_native.h"
#include "foundation/unique_fd.h"

namespace hw::log_native {

namespace fs = std::filesystem;

namespace {
std::string errno_text(int e) { return "[Errno " + std::to_string(e) + "] " + std::strerror(e); }
}  // namespace

bool append(const fs::path& p, const std::string& data, std::string& err) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) {
    err = errno_text(errno) + ": '" + p.string() + "'";
    return false;
  }
  const char* d = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), d, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno_text(errno);
      return false;
    }
    d += n;
    left -= static_cast<size_t>(n);
  }
  if (fd.close() != 0) {
    err = errno_text(errno);
    return false;
  }
  return true;
}

}  // namespace hw::log_native
