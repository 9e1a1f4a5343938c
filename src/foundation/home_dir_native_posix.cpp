#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "foundation/home_dir.h"

namespace hw {

std::filesystem::path _account_home() {
  // The reentrant form: the log and the path lookups run on several threads.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  if (!found->pw_dir || !*found->pw_dir) return {};
  return found->pw_dir;
}

}  // namespace hw
