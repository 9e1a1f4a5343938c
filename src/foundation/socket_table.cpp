#include "foundation/socket_table.h"

#include <fmt/format.h>

namespace hw::net {

std::string describe(const SocketHolder& h) {
  std::string out;
  if (h.pid) {
    out = fmt::format("pid {}", *h.pid);
    if (!h.program.empty()) out += fmt::format(" ({})", h.program);
  }
  if (!h.account.empty()) out += (out.empty() ? "" : ", ") + fmt::format("account {}", h.account);
  return out.empty() ? std::string("an unknown program") : out;
}

}  // namespace hw::net
