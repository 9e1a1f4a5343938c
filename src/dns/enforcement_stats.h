#pragma once
// The enforcement loop's view of the DNS statistics: whatever proxy DnsEnforcement runs at the
// moment of the drain, or none while filtering is off.
#include "dns/enforcement.h"
#include "enforcement/loop.h"

namespace hw::dns {

class EnforcementStatsSource : public enforcement::StatsSource {
 public:
  explicit EnforcementStatsSource(DnsEnforcement& owner) : owner_(owner) {}
  std::optional<history::DomainCounts> drain() override {
    std::shared_ptr<DnsProxy> p = owner_.proxy();  // taken once
    if (!p) return std::nullopt;
    return p->drain_stats();
  }

 private:
  DnsEnforcement& owner_;
};

}  // namespace hw::dns
