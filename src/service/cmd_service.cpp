// The `service` subcommand of the table (also what a command line without one runs).
#include "cli/handlers.h"
#include "service/service.h"

namespace hw::cli {

void cmd_service(const Args&) { service::cmd_service(); }

}  // namespace hw::cli
