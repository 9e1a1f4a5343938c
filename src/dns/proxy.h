#pragma once
// The local DNS proxy: answers blocked names with NXDOMAIN, forwards everything else to the
// upstream resolvers and keeps their raw answers for a short while.
//
// The decision for one query (_decide: read, match, count, cache) touches no socket, so it is
// unit-tested and fuzzed on its own; the serving loops (proxy_server.cpp) stay thin. Serving runs
// on one Asio event loop thread with bounded concurrency: blocked and cached answers go out on
// the spot, queries waiting for an upstream hold no thread, a TCP connection carries as many
// queries as its client sends (a bounded number at once), and past the caps a query gets SERVFAIL
// or a new connection is closed instead of growing memory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns/answer_cache.h"
#include "dns/blocklist.h"
#include "dns/upstream.h"
#include "dns/wire.h"

namespace hw::dns {

class ProxyServer;

// Tally of queries since the last drain: (registrable domain, blocked) -> count.
using DnsStats = std::map<std::pair<std::string, bool>, long long>;

struct ProxyOptions {
  std::string host;              // HOST
  int port = 53;                 // PORT; 0 picks a free port (tests, benchmarks)
  size_t cache_max = 512;        // CACHE_MAX
  std::chrono::seconds cache_ttl{60};  // CACHE_TTL_S
  std::chrono::milliseconds forward_timeout = std::chrono::milliseconds(3000);
  // Upstream exchanges waiting at once (UDP and TCP together); past it, SERVFAIL at once.
  size_t max_pending_upstream = 256;
  // Client TCP connections open at once; past it, new connections are closed unanswered.
  size_t max_tcp_connections = 64;
  // A client connection with no query in flight that has not delivered a whole query by then
  // is closed (the idle time-out).
  std::chrono::milliseconds tcp_client_timeout = std::chrono::milliseconds(10000);
  // An answer the client does not take within this is the end of its connection.
  std::chrono::milliseconds tcp_write_timeout = std::chrono::milliseconds(10000);
  // Queries of one client connection being answered at once; reading pauses at the bound.
  size_t max_tcp_queries_in_flight = 64;
  // Distinct domains the statistics tally holds between drains.
  size_t stats_max_domains = 10000;
  // Refuse the names browsers probe before they route around the local resolver.
  bool bypass_signals = true;
  MonoClock* clock = nullptr;    // cache expiry; the steady clock when null
};

// HOST, PORT, CACHE_MAX and CACHE_TTL_S from the configuration constants.
ProxyOptions default_proxy_options();

// Default upstream list, used whenever an empty list is given.
std::vector<std::string> default_upstreams();

// Names whose NXDOMAIN tells the machine's programs to keep using the local resolver: Firefox
// keeps its DNS-over-HTTPS off, Apple's Private Relay stands down. Not user entries.
bool is_bypass_signal(std::string_view name);

class DnsProxy {
 public:
  // What to do with one query.
  struct Decision {
    std::optional<Bytes> reply;  // answer now (refusal, cache hit)
    CacheKey key;                // otherwise: forward, and store the answer under this key
  };

  DnsProxy(const std::vector<std::string>& blocklist, const std::vector<std::string>& upstreams,
           bool collect_stats = false, ProxyOptions options = default_proxy_options());
  ~DnsProxy();
  DnsProxy(const DnsProxy&) = delete;
  DnsProxy& operator=(const DnsProxy&) = delete;

  static std::string HOST();
  static int PORT();
  static size_t CACHE_MAX();
  static int CACHE_TTL_S();

  void set_blocklist(const std::vector<std::string>& blocklist);
  void set_blocklist(const hw::json::Json& blocklist);
  void set_collect_stats(bool on);
  DnsStats drain_stats();

  // Binds UDP and TCP on (host, port) and serves; throws when binding fails (after logging).
  void start();
  // Stops both servers; never fails. Requests in flight are not waited for.
  void stop();
  bool running() const;
  // The bound port (the configured one, or the one picked for port 0); 0 when stopped.
  int port() const;

  // The reply for one query, forwarding synchronously when needed.
  Bytes _respond(ByteView query, bool tcp);
  // Read, match, count, look up: everything but the upstream exchange.
  Decision _decide(ByteView query, bool tcp);
  // The upstream's answer arrived (or none did): store it and give the client's reply.
  Bytes _complete(ByteView query, const CacheKey& key, std::optional<Bytes> answer);

  std::shared_ptr<const std::vector<Upstream>> upstreams() const { return upstreams_; }
  const ProxyOptions& options() const { return options_; }
  size_t cache_size();
  // Upstream exchanges in flight and open client TCP connections (for tests and the flood guard).
  size_t pending_upstream() const;
  size_t open_tcp_connections() const;

 private:
  ProxyOptions options_;
  std::shared_ptr<const std::vector<Upstream>> upstreams_;  // fixed for the proxy's lifetime

  mutable std::mutex mutex_;  // guards the fields down to collect_stats_
  void _swap_blocklist(BlocklistPtr compiled);
  BlocklistPtr blocklist_;
  AnswerCache cache_;
  DnsStats stats_;
  size_t stats_domains_ = 0;    // distinct domains in stats_
  long long stats_dropped_ = 0;  // queries not counted since the last drain (tally full)
  // Written under mutex_; read without it to skip the domain work while statistics are off.
  std::atomic<bool> collect_stats_{false};
  void _count(const std::string& domain, bool blocked);

  mutable std::mutex server_mutex_;  // start/stop
  std::unique_ptr<ProxyServer> server_;
};

}  // namespace hw::dns
