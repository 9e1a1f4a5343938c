#include "dns/udp_batch.h"

namespace hw::dns {

size_t receive_each(asio::ip::udp::socket& socket, std::span<InDatagram> in, asio::error_code& ec) {
  size_t got = 0;
  for (InDatagram& d : in) {
    d.size = socket.receive_from(asio::buffer(d.data, d.capacity), d.from, 0, ec);
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      break;
    }
    ++got;
  }
  return got;
}

size_t send_each(asio::ip::udp::socket& socket, std::span<const OutDatagram> out, asio::error_code& ec) {
  size_t sent = 0;
  for (const OutDatagram& d : out) {
    socket.send_to(asio::buffer(d.data, d.size), d.to, 0, ec);
    if (ec) break;
    ++sent;
  }
  return sent;
}

#ifndef __linux__
// No batch system calls outside Linux: one plain call per datagram (Linux has its own file).
size_t receive_batch(asio::ip::udp::socket& socket, std::span<InDatagram> in, asio::error_code& ec) {
  return receive_each(socket, in, ec);
}

size_t send_some(asio::ip::udp::socket& socket, std::span<const OutDatagram> out, asio::error_code& ec) {
  return send_each(socket, out, ec);
}
#endif

}  // namespace hw::dns
