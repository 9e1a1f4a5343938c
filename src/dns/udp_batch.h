#pragma once
// Datagrams in and out in batches: one system call for many on Linux (recvmmsg, sendmmsg), a
// plain call per datagram elsewhere. Under load many queries wait at each wake-up and many
// answers are ready at once, so the batch saves a system call per query; at low load a batch
// is one datagram and costs what a plain call does.
#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/ip/udp.hpp>

namespace hw::dns {

struct InDatagram {
  std::uint8_t* data = nullptr;  // the caller's buffer
  size_t capacity = 0;
  size_t size = 0;               // filled in
  asio::ip::udp::endpoint from;  // filled in
};

struct OutDatagram {
  const std::uint8_t* data = nullptr;
  size_t size = 0;
  asio::ip::udp::endpoint to;
};

// Takes the datagrams waiting on a non-blocking socket, at most in.size(); 0 when none wait (or
// on an error, which `ec` holds).
size_t receive_batch(asio::ip::udp::socket& socket, std::span<InDatagram> in, asio::error_code& ec);

// Sends every datagram; one that cannot go out (a full buffer, a peer that went away) does not
// keep the rest back. Calls `failed(ec)` once per datagram that was not sent.
template <class Failed>
void send_batch(asio::ip::udp::socket& socket, std::span<const OutDatagram> out, Failed&& failed);

// The plain forms, one call per datagram, on every platform.
size_t receive_each(asio::ip::udp::socket& socket, std::span<InDatagram> in, asio::error_code& ec);
size_t send_each(asio::ip::udp::socket& socket, std::span<const OutDatagram> out, asio::error_code& ec);
// The platform's form: sends from the front, returns how many went out before the first failure
// (whose error is in `ec`).
size_t send_some(asio::ip::udp::socket& socket, std::span<const OutDatagram> out, asio::error_code& ec);

template <class Failed>
void send_batch(asio::ip::udp::socket& socket, std::span<const OutDatagram> out, Failed&& failed) {
  while (!out.empty()) {
    asio::error_code ec;
    size_t n = send_some(socket, out, ec);
    out = out.subspan(n);
    if ((ec || n == 0) && !out.empty()) {
      failed(ec ? ec : asio::error::no_buffer_space);
      out = out.subspan(1);
    }
  }
}

}  // namespace hw::dns
