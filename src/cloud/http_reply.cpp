#include "cloud/http_reply.h"

#include <fmt/format.h>

#include <charconv>

#include "foundation/text.h"

namespace hw::cloud::detail {

namespace {

constexpr std::string_view CRLF = "\r\n";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<size_t> parse_size(std::string_view s, int base) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void ReplyReader::feed(std::string_view bytes) {
  if (complete_) return;
  if (in_.size() + body_.size() + bytes.size() > max_) {
    throw MalformedReply(fmt::format("the reply is larger than {} bytes", max_));
  }
  in_.append(bytes);
  parse();
}

void ReplyReader::end_of_stream() {
  if (complete_) return;
  if (head_done_ && !chunked_ && !length_) {
    body_ += in_.substr(taken_);
    in_.clear();
    complete_ = true;
    return;
  }
  throw MalformedReply("the connection ended before the whole reply arrived");
}

void ReplyReader::parse() {
  while (!head_done_) {
    if (!parse_head()) return;
  }
  if (chunked_) {
    if (parse_chunks()) complete_ = true;
    return;
  }
  if (length_) {
    if (in_.size() - taken_ >= *length_) {
      body_ = in_.substr(taken_, *length_);
      in_.clear();
      complete_ = true;
    }
  }
}

// One header block; true when one was read (it may have been an interim reply).
bool ReplyReader::parse_head() {
  const size_t end = in_.find("\r\n\r\n", taken_);
  if (end == std::string::npos) return false;
  std::string_view head(in_.data() + taken_, end - taken_);
  taken_ = end + 4;

  const size_t line_end = head.find(CRLF);
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK": the version, one space, three digits, then a space or the end.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    throw MalformedReply("not an HTTP reply");
  }
  auto code = parse_size(status_line.substr(9, 3), 10);
  if (!code || *code < 100) throw MalformedReply("not an HTTP reply");
  const int status = static_cast<int>(*code);

  bool chunked = false;
  std::optional<size_t> length;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const size_t eol = rest.find(CRLF);
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw MalformedReply("a header line without a name");
    const std::string name = text::ascii_lower(std::string(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "transfer-encoding") {
      // Only chunked is ever asked for (no Accept-Encoding is sent), and it must come last.
      const std::string v = text::ascii_lower(std::string(value));
      if (v != "chunked") throw MalformedReply(fmt::format("transfer coding not understood: {}", value));
      chunked = true;
    } else if (name == "content-length") {
      auto n = parse_size(value, 10);
      if (!n || (length && *length != *n)) throw MalformedReply("a bad Content-Length");
      length = n;
    }
  }

  if (status < 200 && status != 101) return true;  // interim: the real reply follows
  status_ = status;
  head_done_ = true;
  if (status == 204 || status == 304 || status == 101) {
    complete_ = true;
    return true;
  }
  chunked_ = chunked;
  if (!chunked) length_ = length;
  if (length_ && *length_ > max_) throw MalformedReply(fmt::format("the reply is larger than {} bytes", max_));
  in_.erase(0, taken_);
  taken_ = 0;
  return true;
}

// Chunks consumed from the front of in_; true once the last one and the trailers are in.
bool ReplyReader::parse_chunks() {
  while (true) {
    const size_t eol = in_.find(CRLF, taken_);
    if (eol == std::string::npos) return false;
    std::string_view size_line(in_.data() + taken_, eol - taken_);
    size_line = trim(size_line.substr(0, size_line.find(';')));
    auto size = parse_size(size_line, 16);
    if (!size) throw MalformedReply("a bad chunk size");
    if (*size == 0) {
      // Trailers, if any, end with an empty line.
      if (in_.compare(eol + 2, 2, CRLF) == 0) return true;
      return in_.find("\r\n\r\n", eol) != std::string::npos;
    }
    if (*size > max_) throw MalformedReply(fmt::format("the reply is larger than {} bytes", max_));
    const size_t data = eol + 2;
    if (in_.size() < data + *size + 2) return false;
    if (in_.compare(data + *size, 2, CRLF) != 0) throw MalformedReply("a chunk without its line end");
    body_.append(in_, data, *size);
    taken_ = data + *size + 2;
    in_.erase(0, taken_);
    taken_ = 0;
  }
}

}  // namespace hw::cloud::detail
