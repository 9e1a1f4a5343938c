#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/instance_lock.h"

namespace hw {

namespace {

long read_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return pid > 0 ? pid : 0;
}

}  // namespace

InstanceLock acquire_instance_lock(const std::filesystem::path& path) {
  InstanceLock out;
  // Close-on-exec: a child (the warning window, a resolver command) that kept the descriptor would
  // keep holding the lock after the service died.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  // flock, not fcntl: a record lock would be dropped by any close() of the same file anywhere in
  // the process, and its owner is the process rather than this open file.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      // The holder writes its id right after locking; a holder caught in between reads as 0.
      for (int i = 0; i < 20 && (out.holder_pid = read_pid(fd)) == 0; ++i) ::usleep(10000);
    } else {
      out.error = std::strerror(err);
    }
    ::close(fd);
    return out;
  }
  const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the id shown to a second start is missing.
  }
  out.acquired = true;
  // The descriptor stays open until the process ends: that is the lock.
  return out;
}

}  // namespace hw
