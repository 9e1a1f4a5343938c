#pragma once
// Raw upstream answers kept for a short while, keyed by what changes an upstream's answer.
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "dns/wire.h"

namespace hw::dns {

// The monotonic clock cache expiry runs on; a wall-clock change must not revive or kill entries.
class MonoClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonoClock() = default;
  virtual time_point now() = 0;
};

MonoClock& steady_mono_clock();

// (name, QTYPE, over TCP, EDNS summary): each part changes what an upstream sends back, so an
// answer fetched over TCP or for a large EDNS size never reaches a plain 512-byte UDP client.
struct CacheKey {
  std::string name;
  std::uint16_t qtype = 0;
  bool tcp = false;
  std::optional<EdnsSummary> edns;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  size_t operator()(const CacheKey& k) const noexcept;
};

// Insertion-ordered and bounded: when full, the oldest half goes in one step. Not locked; the
// proxy guards it with its own mutex.
class AnswerCache {
 public:
  AnswerCache(size_t max_entries, std::chrono::seconds ttl, MonoClock& clock)
      : max_(max_entries), ttl_(ttl), clock_(&clock) {}

  // The answer stored under the key, unless it has expired (then it is removed).
  const Bytes* lookup(const CacheKey& key);
  void store(const CacheKey& key, Bytes answer);
  void clear();
  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    CacheKey key;
    Bytes answer;
    MonoClock::time_point expiry;
  };
  size_t max_;
  std::chrono::seconds ttl_;
  MonoClock* clock_;
  std::list<Entry> order_;  // oldest insertion first
  std::unordered_map<CacheKey, std::list<Entry>::iterator, CacheKeyHash> index_;
};

}  // namespace hw::dns
