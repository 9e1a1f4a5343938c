// Subcommands whose subsystems have not been built yet. They say so and fail rather than
// pretend to work.
#include <stdexcept>

#include "cli/handlers.h"

namespace hw::cli {

namespace {
[[noreturn]] void not_available(const char* what) {
  throw std::runtime_error(std::string(what) + " is not available yet in this build");
}
}  // namespace

void cmd_service(const Args&) { not_available("The enforcement service"); }

}  // namespace hw::cli
