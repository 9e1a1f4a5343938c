// No batch system calls here: one plain call per datagram.
#include "dns/udp_batch.h"

namespace hw::dns {

size_t receive_batch(asio::ip::udp::socket& socket, std::span<InDatagram> in, asio::error_code& ec) {
  return receive_each(socket, in, ec);
}

size_t send_some(asio::ip::udp::socket& socket, std::span<const OutDatagram> out, asio::error_code& ec) {
  return send_each(socket, out, ec);
}

}  // namespace hw::dns
