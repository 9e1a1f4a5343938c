#ifdef _WIN32
// The TCP table of the IP helper (GetExtendedTcpTable with owner PIDs): for every connection and
// listener, the process that owns it. A connection still waiting in a listener's queue is owned
// by the listener's process, so the row of the server's end of our connection names whoever will
// read our bytes. The process's account comes from its token, or, where this account may not
// open the token of a LocalSystem process, from the terminal services' process list, which names
// every process's account to any caller.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/socket_table.h"


namespace hw::net {

namespace {

struct Row {
  DWORD state = 0;
  std::uint32_t local_addr = 0, remote_addr = 0;  // host order
  std::uint16_t local_port = 0, remote_port = 0;
  DWORD pid = 0;
};

std::optional<std::vector<Row>> tcp_rows() {
  std::vector<unsigned char> buf(16384);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    std::vector<Row> rows;
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      Row row;
      row.state = r.dwState;
      row.local_addr = ntohl(r.dwLocalAddr);
      row.remote_addr = ntohl(r.dwRemoteAddr);
      row.local_port = ntohs(static_cast<u_short>(r.dwLocalPort));
      row.remote_port = ntohs(static_cast<u_short>(r.dwRemotePort));
      row.pid = r.dwOwningPid;
      rows.push_back(row);
    }
    return rows;
  }
  return std::nullopt;
}

std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return {};
  std::string out(text);
  ::LocalFree(text);
  return out;
}

// The account of a process: its SID text and whether it is LocalSystem.
bool account_of(DWORD pid, std::string& account, bool& system) {
  if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    HANDLE token = nullptr;
    bool done = false;
    if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
      DWORD size = 0;
      ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      std::vector<unsigned char> buf(size);
      if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
        account = sid_text(sid);
        system = ::IsWellKnownSid(sid, WinLocalSystemSid) != FALSE;
        done = true;
      }
      ::CloseHandle(token);
    }
    ::CloseHandle(process);
    if (done) return true;
  }
  DWORD count = 0;
  WTS_PROCESS_INFOW* info = nullptr;
  if (!::WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return false;
  bool found = false;
  for (DWORD i = 0; i < count; ++i) {
    if (info[i].ProcessId != pid || !info[i].pUserSid) continue;
    account = sid_text(info[i].pUserSid);
    system = ::IsWellKnownSid(info[i].pUserSid, WinLocalSystemSid) != FALSE;
    found = true;
    break;
  }
  ::WTSFreeMemory(info);
  return found;
}

std::string program_of(DWORD pid) {
  std::string name;
  if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    char path[MAX_PATH];
    DWORD size = MAX_PATH;
    if (::QueryFullProcessImageNameA(process, 0, path, &size)) {
      name.assign(path, size);
      auto slash = name.find_last_of("\\/");
      if (slash != std::string::npos) name = name.substr(slash + 1);
    }
    ::CloseHandle(process);
  }
  return name;
}

SocketHolder holder_of(DWORD pid) {
  SocketHolder h;
  h.pid = static_cast<long>(pid);
  h.program = program_of(pid);
  bool system = false;
  if (account_of(pid, h.account, system)) h.privileged = system;
  return h;
}

}  // namespace

ListenerVerdict check_listener(const Endpoint4& local, const Endpoint4& remote) {
  ListenerVerdict v;
  auto rows = tcp_rows();
  if (!rows) {
    v.detail = "the TCP table cannot be read";
    return v;
  }
  // The server's end of our connection; a queued one belongs to the listener's process.
  for (const Row& r : *rows) {
    if (r.state == MIB_TCP_STATE_LISTEN) continue;
    if (r.local_addr == remote.address && r.local_port == remote.port && r.remote_addr == local.address &&
        r.remote_port == local.port) {
      v.holder = holder_of(r.pid);
      v.trusted = v.holder.privileged;
      if (!v.trusted) v.detail = "the connection belongs to " + describe(v.holder);
      return v;
    }
  }
  v.detail = "the connection is not in the TCP table";
  return v;
}

std::optional<SocketHolder> identify_peer(const Endpoint4& local, const Endpoint4& peer) {
  auto rows = tcp_rows();
  if (!rows) return std::nullopt;
  for (const Row& r : *rows)
    if (r.state != MIB_TCP_STATE_LISTEN && r.local_addr == peer.address && r.local_port == peer.port &&
        r.remote_addr == local.address && r.remote_port == local.port)
      return holder_of(r.pid);
  return std::nullopt;
}

std::optional<SocketHolder> port_holder(std::uint16_t port) {
  auto rows = tcp_rows();
  if (!rows) return std::nullopt;
  for (const Row& r : *rows)
    if (r.state == MIB_TCP_STATE_LISTEN && r.local_port == port) return holder_of(r.pid);
  return std::nullopt;
}

}  // namespace hw::net
#endif
