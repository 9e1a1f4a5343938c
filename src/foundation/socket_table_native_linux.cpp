// The kernel's TCP socket table through NETLINK_SOCK_DIAG (inet_diag), rather than /proc/net/tcp:
// a connection is looked up by its exact four-tuple in the kernel's hash (one small request and
// one reply, whatever the number of sockets), where the text table would be read and parsed whole
// on every request. The socket's owner uid and inode come with the answer. Only the step from an
// inode to a process reads /proc/<pid>/fd, and only where a pid is wanted.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "foundation/socket_table.h"
#include "foundation/unique_fd.h"

namespace hw::net {

namespace {

struct DiagRow {
  std::uint8_t family = 0;
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  std::uint16_t sport = 0;  // host order
  std::array<std::uint32_t, 4> src{};  // network order, as the kernel gives it
};

constexpr std::uint32_t ALL_STATES = ~0u;

// An IPv4 address in the id's four words: as is for AF_INET, mapped (::ffff:a.b.c.d) for AF_INET6.
void put_address(std::uint32_t* words, std::uint8_t family, std::uint32_t host_order) {
  if (family == AF_INET) {
    words[0] = htonl(host_order);
  } else {
    words[2] = htonl(0xffffu);
    words[3] = htonl(host_order);
  }
}

// One inet_diag request: an exact lookup when `id` is given, else a dump of `states`.
// Null when the kernel could not be asked at all.
std::optional<std::vector<DiagRow>> diag_query(std::uint8_t family, std::uint32_t states, const inet_diag_sockid* id) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | (id ? 0 : NLM_F_DUMP);
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = states;
  if (id) req.r.id = *id;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  std::vector<DiagRow> rows;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return rows;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return rows;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // ENOENT for an exact lookup that found nothing: an empty answer, not a failure.
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == -ENOENT) return rows;
        return std::nullopt;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      DiagRow r;
      r.family = m->idiag_family;
      r.state = m->idiag_state;
      r.uid = m->idiag_uid;
      r.inode = m->idiag_inode;
      r.sport = ntohs(m->id.idiag_sport);
      std::memcpy(r.src.data(), m->id.idiag_src, sizeof m->id.idiag_src);
      rows.push_back(r);
    }
    if (id) return rows;  // an exact lookup answers with one message and no DONE
  }
}

// The socket whose local end is `local` and remote end `remote`, in either family (an IPv6
// socket that takes IPv4 traffic sees mapped addresses). Null: none, or the kernel was not asked.
std::optional<DiagRow> exact(const Endpoint4& local, const Endpoint4& remote) {
  for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
    inet_diag_sockid id{};
    id.idiag_sport = htons(local.port);
    id.idiag_dport = htons(remote.port);
    put_address(id.idiag_src, family, local.address);
    put_address(id.idiag_dst, family, remote.address);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto rows = diag_query(family, ALL_STATES, &id);
    if (!rows) continue;
    for (const auto& r : *rows)
      // The kernel's lookup falls back to a listener on the port: only the connection itself counts.
      if (r.state != TCP_LISTEN && r.sport == local.port) return r;
  }
  return std::nullopt;
}

bool is_any(const std::array<std::uint32_t, 4>& a, std::uint8_t family) {
  return family == AF_INET ? a[0] == 0 : (a[0] | a[1] | a[2] | a[3]) == 0;
}

// Could a listener bound to this address take a connection to `address`? Its own address, the
// wildcard, or (IPv6) the mapped form of either.
bool listener_covers(const DiagRow& r, std::uint32_t address) {
  if (r.family == AF_INET) return r.src[0] == 0 || r.src[0] == htonl(address);
  if (is_any(r.src, AF_INET6)) return true;
  const bool mapped = r.src[0] == 0 && r.src[1] == 0 && r.src[2] == htonl(0xffffu);
  return mapped && (r.src[3] == 0 || r.src[3] == htonl(address));
}

// Every listener that a connection to address:port could reach. Null when the kernel was not asked.
std::optional<std::vector<DiagRow>> listeners_on(std::uint32_t address, std::uint16_t port) {
  std::vector<DiagRow> out;
  bool asked = false;
  for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
    auto rows = diag_query(family, 1u << TCP_LISTEN, nullptr);
    if (!rows) continue;
    asked = true;
    for (const auto& r : *rows)
      if (r.sport == port && listener_covers(r, address)) out.push_back(r);
  }
  if (!asked) return std::nullopt;
  return out;
}

std::string comm_of(long pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

// Whether process `pid` holds the socket inode `target` ("socket:[N]"). `budget` counts fds read.
bool holds(long pid, const std::string& target, long& budget) {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;  // gone, or another account's process we may not look into
  bool found = false;
  char link[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (--budget < 0) break;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
    if (n == static_cast<ssize_t>(target.size()) && std::memcmp(link, target.data(), target.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Processes that recently held sockets, per account: a flood of connections comes from few
// processes, so these are looked at first and the walk of /proc rarely runs to its end.
std::mutex recent_mutex;
std::map<std::uint32_t, std::deque<long>> recent_pids;
constexpr size_t RECENT_PER_ACCOUNT = 32;
// At most this many descriptors are read per lookup; past it the process stays unknown.
constexpr long FD_BUDGET = 20000;

void remember(std::uint32_t uid, long pid) {
  std::lock_guard<std::mutex> lk(recent_mutex);
  auto& q = recent_pids[uid];
  for (auto it = q.begin(); it != q.end(); ++it)
    if (*it == pid) {
      q.erase(it);
      break;
    }
  q.push_front(pid);
  if (q.size() > RECENT_PER_ACCOUNT) q.pop_back();
}

// The process of account `uid` that holds socket `inode`, when this process may see it.
std::optional<long> process_of(std::uint64_t inode, std::uint32_t uid) {
  if (inode == 0) return std::nullopt;
  const std::string target = fmt::format("socket:[{}]", inode);
  long budget = FD_BUDGET;
  std::deque<long> first;
  {
    std::lock_guard<std::mutex> lk(recent_mutex);
    auto it = recent_pids.find(uid);
    if (it != recent_pids.end()) first = it->second;
  }
  for (long pid : first)
    if (holds(pid, target, budget)) {
      remember(uid, pid);
      return pid;
    }
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::vector<long> pids;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(pid);
  }
  ::closedir(proc);
  // Newest first: a client that is not among the recent ones is most likely a process that has
  // just started (a flood that makes a new process per request, for one).
  std::sort(pids.rbegin(), pids.rend());
  std::optional<long> found;
  for (long pid : pids) {
    struct stat st{};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != uid) continue;
    if (holds(pid, target, budget)) {
      found = pid;
      break;
    }
    if (budget < 0) break;
  }
  if (found) remember(uid, *found);
  return found;
}

SocketHolder holder_of(const DiagRow& r, bool with_process) {
  SocketHolder h;
  h.uid = r.uid;
  h.account = fmt::format("uid:{}", r.uid);
  h.privileged = r.uid == 0;
  h.inode = r.inode;
  if (with_process) {
    h.pid = process_of(r.inode, r.uid);
    if (h.pid) h.program = comm_of(*h.pid);
  }
  return h;
}

}  // namespace

ListenerVerdict check_listener(const Endpoint4& local, const Endpoint4& remote) {
  ListenerVerdict v;
  try {
    // The server's end of our connection: its owner is whoever accepted it.
    if (auto mine = exact(remote, local); mine && mine->inode != 0) {
      v.trusted = mine->uid == 0;
      if (!v.trusted) {
        v.holder = holder_of(*mine, true);
        v.detail = "the connection was accepted by " + describe(v.holder);
      }
      return v;
    }
    // Not accepted yet (it waits in a listener's queue), or not visible: only the listener that
    // holds the queue can ever read it, and it is one of those on the port. A listener that
    // closes resets its queue, so the bytes can reach nobody else.
    auto ls = listeners_on(remote.address, remote.port);
    if (!ls) {
      v.detail = "the socket table cannot be read";
      return v;
    }
    if (ls->empty()) {
      v.detail = "no listener on the port";
      return v;
    }
    for (const auto& r : *ls) {
      if (r.uid != 0) {
        v.holder = holder_of(r, true);
        v.detail = "the port is held by " + describe(v.holder);
        return v;
      }
    }
    v.trusted = true;
  } catch (...) {
    v.trusted = false;
    v.detail = "the socket table cannot be read";
  }
  return v;
}

std::optional<SocketHolder> identify_peer(const Endpoint4& local, const Endpoint4& peer) {
  try {
    auto theirs = exact(peer, local);
    if (!theirs) return std::nullopt;
    return holder_of(*theirs, true);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<SocketHolder> port_holder(std::uint16_t port) {
  try {
    auto ls = listeners_on(LOOPBACK4, port);
    if (!ls || ls->empty()) return std::nullopt;
    return holder_of(ls->front(), true);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace hw::net
