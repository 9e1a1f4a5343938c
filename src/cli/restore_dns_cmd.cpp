// `hourwarden restore-dns`: the uninstaller's and the administrator's way to put the machine's
// resolvers back, with or without a running service. Without a record it changes nothing and says so.
#include <exception>
#include <iostream>
#include <string>

#include "cli/handlers.h"
#include "dns/redirect/redirect.h"
#include "foundation/i18n.h"

namespace hw::cli {

void cmd_restore_dns(const Args&) {
  if (!dns::redirect::dns_state_summary().armed) {
    std::string said = "Nothing to restore.";
    try {
      said = i18n::t("restore_dns_nothing");
    } catch (const std::exception&) {
      // The uninstaller may run this after the data folder is gone: the answer must not fail.
    }
    std::cout << said << std::endl;
    return;
  }
  dns::redirect::restore_dns_redirect();
}

}  // namespace hw::cli
