// Placeholder until the status subcommand lands.
#include <stdexcept>

#include "cli/handlers.h"

namespace hw::cli {

void cmd_status(const Args&) { throw std::runtime_error("status is not available yet in this build"); }

}  // namespace hw::cli
