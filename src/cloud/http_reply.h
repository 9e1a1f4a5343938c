#pragma once
// Reads an HTTP/1.1 reply as it arrives: the status line, the headers, and a body delimited by
// Content-Length, by chunked transfer coding or by the end of the connection. Interim 1xx replies
// are skipped. Kept apart from the connection so that every shape of reply can be tested alone.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hw::cloud::detail {

// The reply is not HTTP, or breaks its own framing.
struct MalformedReply : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ReplyReader {
 public:
  explicit ReplyReader(size_t max_bytes) : max_(max_bytes) {}

  // Takes the next bytes; throws MalformedReply. Bytes after a complete reply are ignored.
  void feed(std::string_view bytes);
  // The peer closed the connection: a body that runs to the end is now whole; any other reply
  // that is not yet whole is cut off (MalformedReply).
  void end_of_stream();
  bool complete() const { return complete_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  void parse();
  bool parse_head();
  bool parse_chunks();

  size_t max_;
  std::string in_;  // received and not yet consumed
  size_t taken_ = 0;
  bool head_done_ = false;
  bool complete_ = false;
  int status_ = 0;
  bool chunked_ = false;
  std::optional<size_t> length_;
  std::string body_;
};

}  // namespace hw::cloud::detail
