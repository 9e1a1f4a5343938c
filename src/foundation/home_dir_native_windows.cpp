#include "foundation/home_dir.h"

namespace hw {

// Windows keeps no home folder in an account database that a process could read without a
// profile; %USERPROFILE% (read by home_dir) is the source there.
std::filesystem::path _account_home() { return {}; }

}  // namespace hw
