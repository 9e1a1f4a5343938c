#pragma once
// Building DNS messages by hand for the DNS tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>

#include "dns/answer_cache.h"
#include "dns/wire.h"

namespace hw::dns::test {

struct QuerySpec {
  std::uint16_t id = 0x1234;
  std::uint16_t flags = 0x0100;  // RD
  std::string name = "example.com";
  std::uint16_t qtype = 1;
  std::uint16_t qclass = 1;
  std::optional<std::uint16_t> edns_size;  // OPT record with this CLASS
  bool dnssec_ok = false;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::vector<std::uint8_t> extra_additional;  // raw records put before the OPT record
  std::uint16_t extra_additional_count = 0;
};

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

inline std::uint16_t get16(const Bytes& b, size_t pos) {
  return static_cast<std::uint16_t>((b.at(pos) << 8) | b.at(pos + 1));
}

// Labels of a dotted name (raw bytes; no escaping).
inline void put_name(Bytes& b, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<std::uint8_t>(dot - start));
    b.insert(b.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  b.push_back(0);
}

inline Bytes opt_record(std::uint16_t size, bool dnssec_ok) {
  Bytes b = {0x00};
  put16(b, 41);
  put16(b, size);
  b.push_back(0);
  b.push_back(0);
  b.push_back(dnssec_ok ? 0x80 : 0x00);
  b.push_back(0);
  put16(b, 0);
  return b;
}

inline Bytes make_query(const QuerySpec& s) {
  Bytes b;
  put16(b, s.id);
  put16(b, s.flags);
  put16(b, 1);
  put16(b, s.ancount);
  put16(b, s.nscount);
  put16(b, static_cast<std::uint16_t>(s.extra_additional_count + (s.edns_size ? 1 : 0)));
  put_name(b, s.name);
  put16(b, s.qtype);
  put16(b, s.qclass);
  b.insert(b.end(), s.extra_additional.begin(), s.extra_additional.end());
  if (s.edns_size) {
    Bytes opt = opt_record(*s.edns_size, s.dnssec_ok);
    b.insert(b.end(), opt.begin(), opt.end());
  }
  return b;
}

inline Bytes make_query(const std::string& name, std::uint16_t id = 0x1234, std::uint16_t qtype = 1) {
  QuerySpec s;
  s.name = name;
  s.id = id;
  s.qtype = qtype;
  return make_query(s);
}

// An answer to `query` with one A record 10.0.0.x (the marker tells answers apart).
inline Bytes make_answer(const Bytes& query, std::uint8_t marker, std::uint8_t rcode = 0) {
  auto q = _parse_qname(query);
  Bytes b(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(q ? q.question->end : query.size()));
  b[2] = static_cast<std::uint8_t>(b[2] | 0x80);
  b[3] = static_cast<std::uint8_t>((b[3] & 0xF0) | 0x80 | rcode);
  b[6] = 0;
  b[7] = 1;
  b[8] = b[9] = b[10] = b[11] = 0;
  Bytes rr = {0xC0, 0x0C};
  put16(rr, 1);
  put16(rr, 1);
  rr.insert(rr.end(), {0, 0, 0x0E, 0x10});
  put16(rr, 4);
  rr.insert(rr.end(), {10, 0, 0, marker});
  b.insert(b.end(), rr.begin(), rr.end());
  return b;
}

// The cache's monotonic clock, moved by hand (read from the serving thread, moved by the test).
class FakeMonoClock : public MonoClock {
 public:
  time_point now() override { return t.load(); }
  void advance(std::chrono::milliseconds d) { t = t.load() + d; }
  std::atomic<time_point> t{time_point(std::chrono::seconds(1000))};
};

inline std::uint8_t rcode_of(const Bytes& reply) { return reply.at(3) & 0x0F; }

}  // namespace hw::dns::test
