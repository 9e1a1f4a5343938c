#pragma once
#include "dns/redirect/context.h"

namespace hw::dns::redirect {

// The hosts-file text without the blocks that earlier versions wrote; every other byte as it
// was (CR LF included). Returns whether anything was removed.
bool _strip_legacy_block(const std::string& in, std::string& out);

// Removes the legacy block from the hosts file, atomically. A missing file is fine; a file that
// exists but cannot be read throws; a failure to write is logged and leaves the file as it was.
void cleanup_legacy_hosts_block(const RedirectContext& ctx = {});

}  // namespace hw::dns::redirect
