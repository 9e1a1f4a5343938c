#pragma once
// The 400-entry blocklist the benchmarks use, in our form and as dnsmasq lines.
#include <string>
#include <vector>

namespace hw::bench {

// Domain i of the list (i < 400).
inline std::string blocked_domain(int i) {
  static const char* const sites[] = {"adserve", "tracker", "metrics", "pixel", "beacon", "telemetry", "promo", "click"};
  static const char* const tlds[] = {"com", "net", "org", "io", "co.uk", "de", "example"};
  return std::string(sites[i % 8]) + std::to_string(i) + "." + tlds[i % 7];
}

// 395 domain and wildcard entries (every other one as "*.") and 5 expressions.
inline std::vector<std::string> our_blocklist() {
  std::vector<std::string> out;
  for (int i = 0; i < 395; ++i) out.push_back(i % 2 ? "*." + blocked_domain(i) : blocked_domain(i));
  for (int i = 395; i < 400; ++i) {
    std::string d = blocked_domain(i);
    std::string escaped;
    for (char c : d) escaped += (c == '.') ? std::string("\\.") : std::string(1, c);
    out.push_back("re:^(?:[a-z0-9-]+\\.)*" + escaped + "$");
  }
  return out;
}

}  // namespace hw::bench
