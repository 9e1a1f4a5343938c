#pragma once
#include <string>

namespace hw {

// The operating system a platform-specific branch is written for. Code that runs commands takes
// one of these (default: the one we run on) so that every branch is testable on Linux.
enum class Platform { Windows, Darwin, Linux };

Platform current_platform();
const char* platform_name(Platform p);

}  // namespace hw
