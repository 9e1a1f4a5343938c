#pragma once
// DNS over a TCP stream: every message is a 2-byte big-endian length and that many bytes, and a
// client may send many messages on one connection without waiting for the answers. The framer
// cuts what arrives, in whatever pieces, into whole messages; it touches no socket, so the
// serving loop and the fuzz target cut streams with the same code.
#include <cstddef>
#include <optional>

#include "dns/wire.h"

namespace hw::dns {

class TcpFramer {
 public:
  // Room for up to `n` more bytes at the end; hand what arrived to commit(). Until then the room
  // is no part of the stream (next() may be called while a read into it is outstanding).
  std::uint8_t* prepare(size_t n);
  void commit(size_t prepared, size_t received);
  // Appends bytes (prepare + copy + commit).
  void feed(ByteView data);
  // The next whole message without its length prefix, or none while it is incomplete. The view
  // stays valid until the next prepare() or feed().
  std::optional<ByteView> next();
  // Bytes held that are not yet a whole message.
  size_t buffered() const { return filled_ - start_; }

 private:
  Bytes buffer_;
  size_t filled_ = 0;  // bytes of buffer_ that arrived; past them, room prepared for a read
  size_t start_ = 0;   // first byte not yet handed out
};

// A message with its 2-byte length in front; throws std::length_error past 65535 bytes.
Bytes frame_message(ByteView message);

}  // namespace hw::dns
