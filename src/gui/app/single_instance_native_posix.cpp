// The single-instance guard outside Windows: the local server is the lock, so there is no mutex
// to take and no foreground right to hand over (the window manager raises an activated window).
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include "gui/app/single_instance_native.h"

namespace hw::gui::native {

std::string login_name() {
  uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  // An account without a name (a container's bare uid) is still one stable account.
  return std::to_string(uid);
}

MutexClaim take_instance_mutex(const std::string&) { return {}; }

bool peer_is_same_account(long long socket_descriptor) {
  int fd = static_cast<int>(socket_descriptor);
#ifdef SO_PEERCRED
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

bool allow_set_foreground(long long) { return false; }

}  // namespace hw::gui::native
