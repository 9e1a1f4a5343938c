#pragma once
// The sliver of the DNS wire format the proxy needs: the question, the query's EDNS summary and
// the two refusals it writes itself. Pure functions over a bounds-checked reader; safe on any
// bytes and from many threads at once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hw::dns {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t _TYPE_OPT = 41;
inline constexpr std::uint8_t _RCODE_SERVFAIL = 2;
inline constexpr std::uint8_t _RCODE_NXDOMAIN = 3;
inline constexpr std::uint16_t _EDNS_UDP_SIZE = 1232;
inline constexpr size_t HEADER_SIZE = 12;

// Reasons a question cannot be read (never shown to anybody; callers only act on the failure).
namespace wire_text {
inline constexpr std::string_view TRUNCATED_QNAME = "truncated qname";
inline constexpr std::string_view COMPRESSION = "compression in question";
inline constexpr std::string_view TRUNCATED_TAIL = "truncated question tail";
}  // namespace wire_text

struct Question {
  std::string name;      // labels joined by '.', ASCII lower-cased, bytes >= 0x80 as U+FFFD
  std::uint16_t qtype = 0;
  size_t end = 0;        // offset just after QCLASS
};

// The question, or the reason it cannot be read.
struct QuestionResult {
  std::optional<Question> question;
  std::string_view error;  // one of wire_text when question is empty
  explicit operator bool() const { return question.has_value(); }
};

// (advertised UDP payload size, at least 512; DO flag).
struct EdnsSummary {
  std::uint16_t size = 0;
  bool dnssec_ok = false;
  friend bool operator==(const EdnsSummary&, const EdnsSummary&) = default;
};

// Reads big-endian integers and never past the end of the message.
class WireReader {
 public:
  explicit WireReader(ByteView bytes) : bytes_(bytes) {}
  size_t size() const { return bytes_.size(); }
  bool has(size_t pos, size_t n) const { return pos <= bytes_.size() && n <= bytes_.size() - pos; }
  std::optional<std::uint8_t> u8(size_t pos) const {
    if (!has(pos, 1)) return std::nullopt;
    return bytes_[pos];
  }
  std::optional<std::uint16_t> u16(size_t pos) const {
    if (!has(pos, 2)) return std::nullopt;
    return static_cast<std::uint16_t>((bytes_[pos] << 8) | bytes_[pos + 1]);
  }
  std::optional<std::uint32_t> u32(size_t pos) const {
    if (!has(pos, 4)) return std::nullopt;
    return (std::uint32_t{bytes_[pos]} << 24) | (std::uint32_t{bytes_[pos + 1]} << 16) |
           (std::uint32_t{bytes_[pos + 2]} << 8) | std::uint32_t{bytes_[pos + 3]};
  }
  ByteView bytes() const { return bytes_; }

 private:
  ByteView bytes_;
};

QuestionResult _parse_qname(ByteView message);
std::optional<EdnsSummary> _query_opt(ByteView message, size_t question_end);
Bytes _build_error(ByteView query, std::uint8_t rcode);
Bytes _build_nxdomain(ByteView query);
Bytes _build_servfail(ByteView query);

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace hw::dns
