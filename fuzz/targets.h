#pragma once
// Entry functions of the DNS fuzz targets. Header-only so that the libFuzzer executables and the
// corpus replay in the unit tests run exactly the same code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dns/blocklist.h"
#include "dns/patterns.h"
#include "dns/proxy.h"
#include "dns/tcp_stream.h"
#include "dns/wire.h"

namespace hw::fuzz {

// What a broken invariant does: abort under the fuzzer, a test failure in the corpus replay.
inline std::function<void(const char*)>& failure_hook() {
  static std::function<void(const char*)> hook = [](const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  };
  return hook;
}

#define HW_FUZZ_CHECK(cond)                                     \
  do {                                                          \
    if (!(cond)) ::hw::fuzz::failure_hook()(#cond);             \
  } while (0)

// The wire functions on any bytes: reading never goes past the end, and a refusal is the
// query's header with the answer bits set, never longer than the query plus one OPT record.
inline void wire_entry(const std::uint8_t* data, size_t size) {
  using namespace hw::dns;
  ByteView query(data, size);
  auto parsed = _parse_qname(query);
  if (parsed) {
    HW_FUZZ_CHECK(parsed.question->end <= size);
    HW_FUZZ_CHECK(parsed.question->end >= HEADER_SIZE + 5);
    auto edns = _query_opt(query, parsed.question->end);
    if (edns) HW_FUZZ_CHECK(edns->size >= 512);
  } else {
    HW_FUZZ_CHECK(!parsed.error.empty());
  }
  // Any offset must be safe for the OPT walk.
  if (size >= 1) (void)_query_opt(query, data[0]);
  for (std::uint8_t rcode : {_RCODE_NXDOMAIN, _RCODE_SERVFAIL}) {
    Bytes reply = _build_error(query, rcode);
    if (size < HEADER_SIZE) {
      HW_FUZZ_CHECK(reply == Bytes(query.begin(), query.end()));
      continue;
    }
    HW_FUZZ_CHECK(reply.size() <= size + 11);
    HW_FUZZ_CHECK(reply[0] == data[0] && reply[1] == data[1]);
    HW_FUZZ_CHECK((reply[2] & 0x80) && (reply[3] & 0x80));
    HW_FUZZ_CHECK((reply[3] & 0x0F) == rcode);
    HW_FUZZ_CHECK(reply[4] == data[4] && reply[5] == data[5]);
    HW_FUZZ_CHECK(reply[6] == 0 && reply[7] == 0 && reply[8] == 0 && reply[9] == 0);
    HW_FUZZ_CHECK(reply[10] == 0 && reply[11] <= 1);
    HW_FUZZ_CHECK(reply.size() == (parsed ? parsed.question->end : size) + (reply[11] ? 11 : 0));
  }
}

// The proxy's decision for one query, with a synthetic upstream: the first byte picks the
// transport and what the "upstream" does, the rest is the query (or, with bit 8 set, a TCP
// stream of messages, see respond_stream).
class RespondHarness {
 public:
  class StillClock : public hw::dns::MonoClock {
   public:
    time_point now() override { return t; }
    time_point t{};
  };

  RespondHarness() {
    hw::dns::ProxyOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.cache_max = 16;
    o.clock = &clock;
    proxy = std::make_unique<hw::dns::DnsProxy>(
        std::vector<std::string>{"blocked.example", "*.ads.test", "re:^track", "re:(a|aa)+$", "co.uk"},
        std::vector<std::string>{"127.0.0.1:9"}, true, o);
  }
  StillClock clock;
  std::unique_ptr<hw::dns::DnsProxy> proxy;
};

// One query through the decision and, on a miss, the synthetic upstream; returns the reply.
inline hw::dns::Bytes respond_one(RespondHarness& harness, std::uint8_t control, hw::dns::ByteView query, bool tcp) {
  using namespace hw::dns;
  DnsProxy::Decision d = harness.proxy->_decide(query, tcp);
  if (d.reply) return *d.reply;
  HW_FUZZ_CHECK(_parse_qname(query));
  std::optional<Bytes> answer;
  if (control & 2) answer = Bytes(query.begin(), query.end());  // an "upstream" echo
  Bytes reply = harness.proxy->_complete(query, d.key, answer);
  if (!answer) HW_FUZZ_CHECK(reply == _build_servfail(query));
  return reply;
}

// A client's TCP byte stream, cut into pieces of the sizes the cutter bytes say, as reads would
// deliver it: every whole message comes out once, in order, unchanged; what is left is less than
// one message; every message is answered as a TCP query and its answer framed.
inline void respond_stream(RespondHarness& harness, std::uint8_t control, hw::dns::ByteView rest) {
  using namespace hw::dns;
  if (rest.empty()) return;
  const size_t cut = 1 + rest[0] % 61;  // piece size
  ByteView stream = rest.subspan(1);
  TcpFramer framer;
  size_t taken = 0;  // bytes of the stream handed out as whole messages, prefixes included
  for (size_t at = 0; at < stream.size(); at += cut) {
    framer.feed(stream.subspan(at, std::min(cut, stream.size() - at)));
    while (auto message = framer.next()) {
      HW_FUZZ_CHECK(taken + 2 + message->size() <= stream.size());
      HW_FUZZ_CHECK(((size_t{stream[taken]} << 8) | stream[taken + 1]) == message->size());
      HW_FUZZ_CHECK(std::equal(message->begin(), message->end(), stream.begin() + static_cast<std::ptrdiff_t>(taken + 2)));
      taken += 2 + message->size();
      Bytes reply = respond_one(harness, control, *message, true);
      if (message->size() >= 2) HW_FUZZ_CHECK(reply.size() >= 2 && reply[0] == (*message)[0] && reply[1] == (*message)[1]);
      Bytes framed = frame_message(reply);
      HW_FUZZ_CHECK(framed.size() == reply.size() + 2);
      HW_FUZZ_CHECK(((size_t{framed[0]} << 8) | framed[1]) == reply.size());
    }
  }
  HW_FUZZ_CHECK(framer.buffered() == stream.size() - taken);
  const size_t left = stream.size() - taken;
  if (left >= 2) HW_FUZZ_CHECK(left < 2 + ((size_t{stream[taken]} << 8) | stream[taken + 1]));
}

inline void respond_entry(const std::uint8_t* data, size_t size) {
  using namespace hw::dns;
  static RespondHarness harness;
  if (size < 1) return;
  std::uint8_t control = data[0];
  ByteView query(data + 1, size - 1);
  bool tcp = control & 1;
  harness.clock.t += std::chrono::seconds(control >> 4);  // sometimes past the expiry
  if (control & 8) {
    // The rest is a TCP stream of several messages rather than one query.
    respond_stream(harness, control, query);
    HW_FUZZ_CHECK(harness.proxy->cache_size() <= 16);
    if (control & 4) (void)harness.proxy->drain_stats();
    return;
  }
  Bytes reply = respond_one(harness, control, query, tcp);
  if (query.size() >= 2) HW_FUZZ_CHECK(reply.size() >= 2 && reply[0] == query[0] && reply[1] == query[1]);
  HW_FUZZ_CHECK(harness.proxy->cache_size() <= 16);
  if (control & 4) (void)harness.proxy->drain_stats();
}

// Patterns on any text: validation, the stored form, the registrable domain, and a domain entry
// made from the text matched against the text's tail by both the suffix lookup and the
// expression form.
inline void patterns_entry(const std::uint8_t* data, size_t size) {
  using namespace hw::dns;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [ok, reason] = validate_pattern(text);
  HW_FUZZ_CHECK(ok == reason.empty());
  if (ok) {
    std::string stored = normalize_pattern(text);
    HW_FUZZ_CHECK(validate_pattern(stored).first);
    HW_FUZZ_CHECK(normalize_pattern(stored) == stored);
    auto list = _compile(std::vector<std::string>{std::string(text)});
    HW_FUZZ_CHECK(list->size() == 1);
    (void)list->matches(text);
  }
  std::string reg = registrable_domain(text);
  HW_FUZZ_CHECK(reg.empty() || (reg.front() != '.' && reg.back() != '.'));
  // Split "entry|name" and compare the two matchers.
  size_t bar = text.find('|');
  if (bar != std::string_view::npos) {
    std::string entry(text.substr(0, bar));
    std::string name(text.substr(bar + 1));
    if (_looks_like_domain(entry)) {
      std::string domain = normalize_pattern(entry);
      auto list = _compile(std::vector<std::string>{domain});
      auto reference = Regex::compile(_domain_expression(domain), true, false);
      if (auto* re = std::get_if<Regex>(&reference)) {
        // The expression form in UTF mode is undefined for invalid UTF-8 and Unicode case folds;
        // compare on the names the wire reader produces: ASCII and U+FFFD.
        bool ascii = true;
        for (unsigned char c : name) ascii &= c < 0x80;
        if (ascii) HW_FUZZ_CHECK(list->matches(name) == (re->match(name) == Regex::Result::match));
      }
    }
  }
}

}  // namespace hw::fuzz
