// The cost of deciding whether one name is blocked by a 400-entry list: the label-suffix lookup
// for domain and wildcard entries, the `re:` entries, and, for scale, one expression run per
// entry as the plain form would do. Also the whole socket-free decision for a cached name.
#include <benchmark/benchmark.h>

#include <variant>

#include "bench_lists.h"
#include "dns/blocklist.h"
#include "dns/proxy.h"
#include "dns/regex.h"
#include "foundation/log.h"

namespace {

using hw::bench::blocked_domain;

const hw::dns::BlocklistPtr& list() {
  static const hw::dns::BlocklistPtr l = hw::dns::_compile(hw::bench::our_blocklist());
  return l;
}

const char* const kBlockedSub = "cdn.static.tracker1.net";  // a wildcard entry, two labels down
const char* const kClean = "www.images.some-shop.example.org";

void BM_DomainEntries_Blocked(benchmark::State& s) {
  std::string name = kBlockedSub;
  for (auto _ : s) benchmark::DoNotOptimize(list()->domain_matches(name));
}
void BM_DomainEntries_NotBlocked(benchmark::State& s) {
  std::string name = kClean;
  for (auto _ : s) benchmark::DoNotOptimize(list()->domain_matches(name));
}
void BM_RegexEntries_NotBlocked(benchmark::State& s) {
  std::string name = kClean;
  for (auto _ : s) benchmark::DoNotOptimize(list()->regex_matches(name));
}
void BM_WholeList_NotBlocked(benchmark::State& s) {
  std::string name = kClean;
  for (auto _ : s) benchmark::DoNotOptimize(list()->matches(name));
}

// One expression run per entry: what 400 entries cost without the hash set.
void BM_ExpressionPerEntry_NotBlocked(benchmark::State& s) {
  static std::vector<hw::dns::Regex> regexes = [] {
    std::vector<hw::dns::Regex> out;
    for (int i = 0; i < 400; ++i) {
      auto r = hw::dns::Regex::compile(hw::dns::_domain_expression(blocked_domain(i)), true, true);
      out.push_back(std::move(std::get<hw::dns::Regex>(r)));
    }
    return out;
  }();
  std::string name = kClean;
  for (auto _ : s) {
    bool hit = false;
    for (const auto& r : regexes) {
      if (r.match(name) == hw::dns::Regex::Result::match) {
        hit = true;
        break;
      }
    }
    benchmark::DoNotOptimize(hit);
  }
}

void BM_Decide_CacheHit(benchmark::State& s) {
  hw::set_log_file_for_tests("/dev/null");
  hw::dns::ProxyOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  hw::dns::DnsProxy proxy(hw::bench::our_blocklist(), {"127.0.0.1:9"}, false, o);
  // A query for www.example.org A with its answer stored.
  hw::dns::Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm',
                      'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 1, 0, 1};
  auto d = proxy._decide(q, false);
  proxy._complete(q, d.key, q);
  for (auto _ : s) benchmark::DoNotOptimize(proxy._decide(q, false));
}

BENCHMARK(BM_DomainEntries_Blocked);
BENCHMARK(BM_DomainEntries_NotBlocked);
BENCHMARK(BM_RegexEntries_NotBlocked);
BENCHMARK(BM_WholeList_NotBlocked);
BENCHMARK(BM_ExpressionPerEntry_NotBlocked);
BENCHMARK(BM_Decide_CacheHit);

}  // namespace

BENCHMARK_MAIN();
