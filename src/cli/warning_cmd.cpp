// Placeholder until the warning subcommand lands.
#include <stdexcept>

#include "cli/handlers.h"

namespace hw::cli {

void cmd_warning(const Args&) { throw std::runtime_error("warning is not available yet in this build"); }

}  // namespace hw::cli
