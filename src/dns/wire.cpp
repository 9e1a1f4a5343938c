#include "dns/wire.h"

#include <algorithm>

namespace hw::dns {

namespace {
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
}

QuestionResult _parse_qname(ByteView message) {
  WireReader r(message);
  QuestionResult result;
  std::string name;
  size_t pos = HEADER_SIZE;  // whatever QDCOUNT says
  bool first = true;
  while (true) {
    auto length = r.u8(pos);
    if (!length) {
      result.error = wire_text::TRUNCATED_QNAME;
      return result;
    }
    if (*length == 0) {
      ++pos;
      break;
    }
    if (*length & 0xC0) {
      // A question name is never compressed, so no pointer is followed.
      result.error = wire_text::COMPRESSION;
      return result;
    }
    if (!first) name += '.';
    first = false;
    size_t start = pos + 1;
    size_t stop = std::min(start + *length, message.size());
    for (size_t i = start; i < stop; ++i) {
      std::uint8_t b = message[i];
      if (b >= 0x80) {
        name += REPLACEMENT;
      } else {
        name += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      }
    }
    pos += 1 + *length;
  }
  if (!r.has(pos, 4)) {
    result.error = wire_text::TRUNCATED_TAIL;
    return result;
  }
  result.question = Question{std::move(name), *r.u16(pos), pos + 4};
  return result;
}

std::optional<EdnsSummary> _query_opt(ByteView message, size_t question_end) {
  WireReader r(message);
  auto ancount = r.u16(6);
  auto nscount = r.u16(8);
  auto arcount = r.u16(10);
  if (!ancount || !nscount || !arcount) return std::nullopt;
  // A stub resolver's query carries no answer or authority records; such a message is not walked.
  if (*ancount != 0 || *nscount != 0) return std::nullopt;
  size_t pos = question_end;
  for (unsigned i = 0; i < *arcount; ++i) {
    while (true) {
      auto length = r.u8(pos);
      if (!length) return std::nullopt;
      if (*length == 0) {
        pos += 1;
        break;
      }
      if ((*length & 0xC0) == 0xC0) {
        pos += 2;
        break;
      }
      pos += 1 + *length;
    }
    auto type = r.u16(pos);
    auto klass = r.u16(pos + 2);
    auto ttl = r.u32(pos + 4);
    auto rdlength = r.u16(pos + 8);
    if (!type || !klass || !ttl || !rdlength) return std::nullopt;
    if (*type == _TYPE_OPT) {
      return EdnsSummary{std::max<std::uint16_t>(*klass, 512), (*ttl & 0x8000u) != 0};
    }
    pos += 10 + *rdlength;
  }
  return std::nullopt;
}

Bytes _build_error(ByteView query, std::uint8_t rcode) {
  if (query.size() < HEADER_SIZE) return Bytes(query.begin(), query.end());
  size_t question_end = query.size();
  std::optional<EdnsSummary> edns;
  if (auto q = _parse_qname(query)) {
    question_end = q.question->end;
    edns = _query_opt(query, question_end);
  }
  Bytes reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question_end));
  std::uint16_t flags = static_cast<std::uint16_t>((query[2] << 8) | query[3]);
  flags = static_cast<std::uint16_t>((flags | 0x8000 | 0x0080) & ~0x000F) | (rcode & 0x0F);
  reply[2] = static_cast<std::uint8_t>(flags >> 8);
  reply[3] = static_cast<std::uint8_t>(flags & 0xFF);
  for (size_t i = 6; i < 10; ++i) reply[i] = 0;  // ANCOUNT, NSCOUNT
  reply[10] = 0;
  reply[11] = edns ? 1 : 0;
  if (edns) {
    // Our own OPT record; the query's is never copied.
    const std::uint8_t do_bit = edns->dnssec_ok ? 0x80 : 0x00;
    const std::uint8_t opt[11] = {0x00, 0x00, 0x29, _EDNS_UDP_SIZE >> 8, _EDNS_UDP_SIZE & 0xFF,
                                  0x00, 0x00, do_bit, 0x00, 0x00, 0x00};
    reply.insert(reply.end(), std::begin(opt), std::end(opt));
  }
  return reply;
}

Bytes _build_nxdomain(ByteView query) { return _build_error(query, _RCODE_NXDOMAIN); }
Bytes _build_servfail(ByteView query) { return _build_error(query, _RCODE_SERVFAIL); }

}  // namespace hw::dns
