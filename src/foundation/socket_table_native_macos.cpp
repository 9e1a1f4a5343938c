// The kernel's TCP control blocks through sysctl "net.inet.tcp.pcblist64", the table netstat
// reads: every TCP socket with its addresses, its state and its owner's uid, readable by any
// account (the per-process descriptor lists of libproc are not, for another account's processes,
// so they cannot tell a root service from another user's program). The table names no process.
#include <netinet/in.h>
#include <netinet/tcp_fsm.h>
#include <netinet/tcp_var.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/socket_table.h"

namespace hw::net {

namespace {

struct Pcb {
  int state = 0;
  bool v4 = false, v6 = false;
  std::uint32_t laddr = 0, faddr = 0;  // host order (IPv4 or mapped)
  std::uint16_t lport = 0, fport = 0;
  uid_t uid = 0;
};

std::optional<std::vector<Pcb>> tcp_pcbs() {
  size_t len = 0;
  if (::sysctlbyname("net.inet.tcp.pcblist64", nullptr, &len, nullptr, 0) != 0) return std::nullopt;
  std::vector<char> buf(len + len / 4 + 4096);
  len = buf.size();
  if (::sysctlbyname("net.inet.tcp.pcblist64", buf.data(), &len, nullptr, 0) != 0) return std::nullopt;
  std::vector<Pcb> out;
  const char* end = buf.data() + len;
  const auto* gen = reinterpret_cast<const xinpgen*>(buf.data());
  for (const char* p = buf.data() + gen->xig_len; p + sizeof(xinpgen) <= end;) {
    const auto* head = reinterpret_cast<const xinpgen*>(p);
    if (head->xig_len <= sizeof(xinpgen) || p + head->xig_len > end) break;  // the closing record
    const auto* tp = reinterpret_cast<const xtcpcb64*>(p);
    const xinpcb64& inp = tp->xt_inpcb;
    Pcb pcb;
    pcb.state = tp->t_state;
    pcb.v4 = (inp.inp_vflag & INP_IPV4) != 0;
    pcb.v6 = (inp.inp_vflag & INP_IPV6) != 0;
    pcb.laddr = ntohl(inp.inp_dependladdr.inp46_local.ia46_addr4.s_addr);
    pcb.faddr = ntohl(inp.inp_dependfaddr.inp46_foreign.ia46_addr4.s_addr);
    pcb.lport = ntohs(inp.inp_lport);
    pcb.fport = ntohs(inp.inp_fport);
    pcb.uid = inp.xi_socket.so_uid;
    out.push_back(pcb);
    p += head->xig_len;
  }
  return out;
}

SocketHolder holder_of(const Pcb& p) {
  SocketHolder h;
  h.uid = static_cast<std::uint32_t>(p.uid);
  h.account = fmt::format("uid:{}", p.uid);
  h.privileged = p.uid == 0;
  return h;
}

bool covers(const Pcb& p, std::uint32_t address) { return p.laddr == 0 || p.laddr == address; }

}  // namespace

ListenerVerdict check_listener(const Endpoint4& local, const Endpoint4& remote) {
  ListenerVerdict v;
  auto pcbs = tcp_pcbs();
  if (!pcbs) {
    v.detail = "the socket table cannot be read";
    return v;
  }
  // The server's end of our connection is owned by the listener's account (a socket created by
  // accept takes its listener's credentials), so its uid says who reads our bytes.
  for (const Pcb& p : *pcbs) {
    if (p.state == TCPS_LISTEN) continue;
    if (p.lport == remote.port && p.fport == local.port && p.laddr == remote.address && p.faddr == local.address) {
      v.trusted = p.uid == 0;
      if (!v.trusted) {
        v.holder = holder_of(p);
        v.detail = "the connection belongs to " + describe(v.holder);
      }
      return v;
    }
  }
  // Not found: every listener that could take it must be root's.
  bool any = false;
  for (const Pcb& p : *pcbs) {
    if (p.state != TCPS_LISTEN || p.lport != remote.port || !covers(p, remote.address)) continue;
    any = true;
    if (p.uid != 0) {
      v.holder = holder_of(p);
      v.detail = "the port is held by " + describe(v.holder);
      return v;
    }
  }
  v.trusted = any;
  if (!any) v.detail = "no listener on the port";
  return v;
}

std::optional<SocketHolder> identify_peer(const Endpoint4& local, const Endpoint4& peer) {
  auto pcbs = tcp_pcbs();
  if (!pcbs) return std::nullopt;
  for (const Pcb& p : *pcbs)
    if (p.state != TCPS_LISTEN && p.lport == peer.port && p.fport == local.port && p.laddr == peer.address &&
        p.faddr == local.address)
      return holder_of(p);
  return std::nullopt;
}

std::optional<SocketHolder> port_holder(std::uint16_t port) {
  auto pcbs = tcp_pcbs();
  if (!pcbs) return std::nullopt;
  for (const Pcb& p : *pcbs)
    if (p.state == TCPS_LISTEN && p.lport == port && covers(p, LOOPBACK4)) return holder_of(p);
  return std::nullopt;
}

}  // namespace hw::net
