#include "cli/handlers.h"
#include "cli/setup.h"

namespace hw::cli {

void cmd_config(const Args&) { setup::main(); }

}  // namespace hw::cli
