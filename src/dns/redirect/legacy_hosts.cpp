// Earlier versions blocked names through the hosts file; none does any more, and the block they
// left behind must go.
#include "dns/redirect/legacy_hosts.h"

#include <fmt/format.h>

#include "dns/redirect/state.h"
#include "dns/redirect/texts.h"
#include "foundation/atomic_file.h"
#include "foundation/log.h"

namespace hw::dns::redirect {

bool _strip_legacy_block(const std::string& in, std::string& out) {
  const std::string begin = text::HOSTS_BEGIN;
  const std::string end = text::HOSTS_END;
  out.clear();
  bool removed = false;
  size_t pos = 0;
  while (true) {
    size_t b = in.find(begin, pos);
    if (b == std::string::npos) break;
    size_t e = in.find(end, b + begin.size());
    if (e == std::string::npos) break;  // no END after it: leave the rest alone
    size_t stop = e + end.size();
    if (in.compare(stop, 2, "\r\n") == 0) {
      stop += 2;
    } else if (stop < in.size() && in[stop] == '\n') {
      stop += 1;
    }
    out.append(in, pos, b - pos);
    pos = stop;
    removed = true;
  }
  out.append(in, pos, std::string::npos);
  return removed;
}

void cleanup_legacy_hosts_block(const RedirectContext& ctx) {
  fs::path hosts = ctx.hosts_path();
  std::error_code ec;
  if (!fs::exists(hosts, ec)) return;
  std::string before = read_file(hosts);  // unreadable: the caller hears of it
  if (before.find(text::HOSTS_BEGIN) == std::string::npos) return;
  std::string after;
  if (!_strip_legacy_block(before, after)) return;
  try {
    std::error_code perm_ec;
    auto perms = fs::status(hosts, perm_ec).permissions();
    unsigned mode = perm_ec ? 0644u : static_cast<unsigned>(perms & fs::perms::mask);
    _replace_file(hosts, fs::path(hosts.string() + ".hourwarden.tmp"), after, mode);
    notify(text::HOSTS_CLEANED);
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::HOSTS_FAILED), e.what()));
  }
}

}  // namespace hw::dns::redirect
