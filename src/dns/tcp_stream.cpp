#include "dns/tcp_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hw::dns {

std::uint8_t* TcpFramer::prepare(size_t n) {
  if (start_ > 0) {
    // Drop what was handed out; what is left is at most one partial message.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    filled_ -= start_;
    start_ = 0;
  }
  buffer_.resize(filled_ + n);
  return buffer_.data() + filled_;
}

void TcpFramer::commit(size_t prepared, size_t received) {
  filled_ += std::min(received, prepared);
  buffer_.resize(filled_);
}

void TcpFramer::feed(ByteView data) {
  std::uint8_t* at = prepare(data.size());
  if (!data.empty()) std::memcpy(at, data.data(), data.size());
  commit(data.size(), data.size());
}

std::optional<ByteView> TcpFramer::next() {
  const size_t have = filled_ - start_;
  if (have < 2) return std::nullopt;
  const size_t length = (size_t{buffer_[start_]} << 8) | buffer_[start_ + 1];
  if (have < 2 + length) return std::nullopt;
  ByteView message(buffer_.data() + start_ + 2, length);
  start_ += 2 + length;
  return message;
}

Bytes frame_message(ByteView message) {
  if (message.size() > 0xFFFF) throw std::length_error("reply too long for a TCP length prefix");
  Bytes out;
  out.reserve(message.size() + 2);
  out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(message.size() & 0xFF));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace hw::dns
