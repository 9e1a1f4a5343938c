#pragma once
// Entry functions of the DNS fuzz targets. Header-only so that the libFuzzer executables and the
// corpus replay in the unit tests run exactly the same code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dns/blocklist.h"
#include "dns/patterns.h"
#include "dns/proxy.h"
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
// transport and what the "upstream" does, the rest is the query.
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

inline void respond_entry(const std::uint8_t* data, size_t size) {
  using namespace hw::dns;
  static RespondHarness harness;
  if (size < 1) return;
  std::uint8_t control = data[0];
  ByteView query(data + 1, size - 1);
  bool tcp = control & 1;
  harness.clock.t += std::chrono::seconds(control >> 4);  // sometimes past the expiry
  DnsProxy::Decision d = harness.proxy->_decide(query, tcp);
  Bytes reply;
  if (d.reply) {
    reply = *d.reply;
  } else {
    HW_FUZZ_CHECK(_parse_qname(query));
    std::optional<Bytes> answer;
    if (control & 2) answer = Bytes(query.begin(), query.end());  // an "upstream" echo
    reply = harness.proxy->_complete(query, d.key, answer);
    if (!answer) HW_FUZZ_CHECK(reply == _build_servfail(query));
  }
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
