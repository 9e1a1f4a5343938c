// `hourwarden restore-dns`: the uninstaller's and the administrator's way to put the machine's
// resolvers back, with or without a running service. Without a record it does nothing.
#include "cli/handlers.h"
#include "dns/redirect/redirect.h"

namespace hw::cli {

void cmd_restore_dns(const Args&) { dns::redirect::restore_dns_redirect(); }

}  // namespace hw::cli
