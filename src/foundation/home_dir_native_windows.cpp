#include "foundation/home_dir.h"

#include <cstdlib>

namespace hw {

// Windows keeps no home folder in an account database that a process could read without a
// profile; %USERPROFILE% (read by home_dir) is the source there, and %HOMEDRIVE%%HOMEPATH% when
// a stripped environment lacks it.
std::filesystem::path _account_home() {
  const char* drive = std::getenv("HOMEDRIVE");
  const char* rest = std::getenv("HOMEPATH");
  if (drive && *drive && rest && *rest) return std::filesystem::path(drive) / std::filesystem::path(rest).relative_path();
  return {};
}

}  // namespace hw
