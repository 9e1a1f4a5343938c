#include "dns/answer_cache.h"

#include <algorithm>
#include <functional>

namespace hw::dns {

namespace {
class SteadyMonoClock : public MonoClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
};
}  // namespace

MonoClock& steady_mono_clock() {
  static SteadyMonoClock clock;
  return clock;
}

size_t CacheKeyHash::operator()(const CacheKey& k) const noexcept {
  size_t h = std::hash<std::string>{}(k.name);
  std::uint64_t extra = (std::uint64_t{k.qtype} << 20) | (std::uint64_t{k.tcp} << 19);
  if (k.edns) extra |= (std::uint64_t{1} << 18) | (std::uint64_t{k.edns->dnssec_ok} << 17) |
                       (std::uint64_t{k.edns->size} << 36);
  return h ^ (std::hash<std::uint64_t>{}(extra) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

const Bytes* AnswerCache::lookup(const CacheKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  if (it->second->expiry <= clock_->now()) {
    order_.erase(it->second);
    index_.erase(it);
    return nullptr;
  }
  return &it->second->answer;
}

void AnswerCache::store(const CacheKey& key, Bytes answer) {
  if (max_ == 0) return;  // caching switched off
  if (index_.size() >= max_) {
    // Halve in one step rather than entry by entry: a full cache costs one sweep per 256 stores.
    // At least one goes, so that a bound of 1 still bounds.
    size_t drop = std::max<size_t>(max_ / 2, 1);
    for (size_t i = 0; i < drop && !order_.empty(); ++i) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }
  auto expiry = clock_->now() + ttl_;
  auto it = index_.find(key);
  if (it != index_.end()) {
    // A key already present keeps its place in the insertion order.
    it->second->answer = std::move(answer);
    it->second->expiry = expiry;
    return;
  }
  order_.push_back(Entry{key, std::move(answer), expiry});
  index_.emplace(key, std::prev(order_.end()));
}

void AnswerCache::clear() {
  index_.clear();
  order_.clear();
}

}  // namespace hw::dns
