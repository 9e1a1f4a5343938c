// recvmmsg and sendmmsg: a batch of datagrams per system call.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "dns/udp_batch.h"

namespace hw::dns {

namespace {
constexpr size_t MAX_BATCH = 64;
}  // namespace

size_t receive_batch(asio::ip::udp::socket& socket, std::span<InDatagram> in, asio::error_code& ec) {
  std::array<iovec, MAX_BATCH> iov;
  std::array<sockaddr_storage, MAX_BATCH> peers;
  std::array<mmsghdr, MAX_BATCH> msgs;
  const size_t n = std::min(in.size(), MAX_BATCH);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {in[i].data, in[i].capacity};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_name = &peers[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_len = 0;
  }
  int got;
  do {
    got = ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = asio::error_code(errno, asio::system_category());
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    in[i].size = msgs[i].msg_len;
    const socklen_t len = std::min<socklen_t>(msgs[i].msg_hdr.msg_namelen, sizeof(sockaddr_storage));
    std::memcpy(in[i].from.data(), &peers[i], std::min<size_t>(len, in[i].from.capacity()));
    in[i].from.resize(len);
  }
  return static_cast<size_t>(got);
}

size_t send_some(asio::ip::udp::socket& socket, std::span<const OutDatagram> out, asio::error_code& ec) {
  std::array<iovec, MAX_BATCH> iov;
  std::array<mmsghdr, MAX_BATCH> msgs;
  const size_t n = std::min(out.size(), MAX_BATCH);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {const_cast<std::uint8_t*>(out[i].data), out[i].size};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(out[i].to.data());
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(out[i].to.size());
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_len = 0;
  }
  int sent;
  do {
    sent = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    ec = asio::error_code(errno, asio::system_category());
    return 0;
  }
  // Fewer than asked without an error: the next one is the one that fails; ask again for it.
  return static_cast<size_t>(sent);
}

}  // namespace hw::dns
