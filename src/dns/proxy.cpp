#include "dns/proxy.h"

#include <fmt/format.h>

#include "dns/forward.h"
#include "dns/patterns.h"
#include "dns/proxy_server.h"
#include "dns/proxy_texts.h"
#include "foundation/config.h"
#include "foundation/log.h"

namespace hw::dns {

ProxyOptions default_proxy_options() {
  const auto& c = hw::config::constants();
  ProxyOptions o;
  o.host = c.DNS_PROXY_HOST;
  o.port = c.DNS_PROXY_PORT;
  o.cache_max = c.DNS_CACHE_MAX < 0 ? 0 : static_cast<size_t>(c.DNS_CACHE_MAX);
  o.cache_ttl = std::chrono::seconds(c.DNS_CACHE_TTL_S);
  o.bypass_signals = c.DNS_BYPASS_SIGNALS != 0;
  return o;
}

std::vector<std::string> default_upstreams() { return {"1.1.1.1", "8.8.8.8"}; }

bool is_bypass_signal(std::string_view name) {
  return name == "use-application-dns.net" || name == "mask.icloud.com" || name == "mask-h2.icloud.com";
}

std::string DnsProxy::HOST() { return hw::config::constants().DNS_PROXY_HOST; }
int DnsProxy::PORT() { return hw::config::constants().DNS_PROXY_PORT; }
size_t DnsProxy::CACHE_MAX() { return default_proxy_options().cache_max; }
int DnsProxy::CACHE_TTL_S() { return hw::config::constants().DNS_CACHE_TTL_S; }

DnsProxy::DnsProxy(const std::vector<std::string>& blocklist, const std::vector<std::string>& upstreams,
                   bool collect_stats, ProxyOptions options)
    : options_(std::move(options)),
      upstreams_(std::make_shared<const std::vector<Upstream>>(
          parse_upstreams(upstreams.empty() ? default_upstreams() : upstreams))),
      blocklist_(_compile(blocklist)),
      cache_(options_.cache_max, options_.cache_ttl,
             options_.clock != nullptr ? *options_.clock : steady_mono_clock()),
      collect_stats_(collect_stats) {}

DnsProxy::~DnsProxy() { stop(); }

void DnsProxy::set_blocklist(const std::vector<std::string>& blocklist) { _swap_blocklist(_compile(blocklist)); }

void DnsProxy::set_blocklist(const hw::json::Json& blocklist) { _swap_blocklist(_compile(blocklist)); }

// The list is compiled before the lock is taken, so queries in flight never wait on compilation.
void DnsProxy::_swap_blocklist(BlocklistPtr compiled) {
  const size_t count = compiled->size();
  {
    std::lock_guard lock(mutex_);
    blocklist_ = std::move(compiled);
    cache_.clear();
  }
  hw::notify(fmt::format(proxy_text::RELOADED, count));
}

void DnsProxy::set_collect_stats(bool on) {
  std::lock_guard lock(mutex_);
  collect_stats_ = on;
  if (!on) {
    stats_.clear();
    stats_domains_ = 0;
    stats_dropped_ = 0;
  }
}

DnsStats DnsProxy::drain_stats() {
  DnsStats taken;
  long long dropped = 0;
  {
    std::lock_guard lock(mutex_);
    taken.swap(stats_);
    stats_domains_ = 0;
    dropped = std::exchange(stats_dropped_, 0);
  }
  if (dropped > 0) hw::notify(fmt::format(proxy_text::STATS_FULL, dropped, options_.stats_max_domains));
  return taken;
}

// Under mutex_. A program asking for endless unique names must not grow the service: once the
// tally holds its bound of domains, only domains already in it go on being counted.
void DnsProxy::_count(const std::string& domain, bool blocked) {
  if (!collect_stats_) return;
  auto it = stats_.find({domain, blocked});
  if (it != stats_.end()) {
    ++it->second;
    return;
  }
  // Both entries of one domain sit side by side in the ordered map.
  auto at = stats_.lower_bound({domain, false});
  const bool known = at != stats_.end() && at->first.first == domain;
  if (!known && stats_domains_ >= options_.stats_max_domains) {
    ++stats_dropped_;
    return;
  }
  stats_.emplace(std::make_pair(domain, blocked), 1);
  if (!known) ++stats_domains_;
}

size_t DnsProxy::cache_size() {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

DnsProxy::Decision DnsProxy::_decide(ByteView query, bool tcp) {
  Decision d;
  QuestionResult parsed = _parse_qname(query);
  if (!parsed) {
    d.reply = _build_nxdomain(query);  // unreadable: nothing counted, cached or forwarded
    return d;
  }
  Question& q = *parsed.question;
  BlocklistPtr list;
  {
    std::lock_guard lock(mutex_);
    list = blocklist_;
  }
  // Matching runs outside the lock against the list this query took.
  bool blocked = (options_.bypass_signals && is_bypass_signal(q.name)) || list->matches(q.name);
  // The domain is worked out outside the lock, and only while statistics are collected.
  if (blocked && collect_stats_.load(std::memory_order_relaxed)) {
    std::string domain = registrable_domain(q.name);
    std::lock_guard lock(mutex_);
    _count(domain, true);
  }
  if (blocked) {
    d.reply = _build_nxdomain(query);  // never forwarded, never cached
    return d;
  }
  d.key = CacheKey{std::move(q.name), q.qtype, tcp, _query_opt(query, q.end)};
  std::optional<std::string> domain;
  if (collect_stats_.load(std::memory_order_relaxed)) domain = registrable_domain(d.key.name);
  std::lock_guard lock(mutex_);
  if (domain) _count(*domain, false);
  if (const Bytes* cached = cache_.lookup(d.key)) {
    // The new query's ID in front of the stored answer; nothing else of it changes.
    Bytes reply;
    reply.reserve(std::max<size_t>(cached->size(), 2));
    reply.insert(reply.end(), query.begin(), query.begin() + 2);
    if (cached->size() > 2) reply.insert(reply.end(), cached->begin() + 2, cached->end());
    d.reply = std::move(reply);
  }
  return d;
}

Bytes DnsProxy::_complete(ByteView query, const CacheKey& key, std::optional<Bytes> answer) {
  // SERVFAIL rather than NXDOMAIN: a client would keep a negative answer for existing names
  // after a short loss of connectivity. Nothing is cached, so the next query tries again.
  if (!answer) return _build_servfail(query);
  {
    std::lock_guard lock(mutex_);
    cache_.store(key, *answer);  // whatever the upstream sent, its own refusals included
  }
  return std::move(*answer);
}

Bytes DnsProxy::_respond(ByteView query, bool tcp) {
  Decision d = _decide(query, tcp);
  if (d.reply) return std::move(*d.reply);
  return _complete(query, d.key, forward_blocking(tcp, query, upstreams_, options_.forward_timeout));
}

void DnsProxy::start() {
  std::lock_guard lock(server_mutex_);
  if (server_) return;  // already running
  auto server = std::make_unique<ProxyServer>(*this);
  server->start();  // logs and throws on failure, leaving nothing bound
  server_ = std::move(server);
  if (options_.bypass_signals) hw::notify(proxy_text::BYPASS_SIGNALS_ON);
}

void DnsProxy::stop() {
  std::unique_ptr<ProxyServer> server;
  {
    std::lock_guard lock(server_mutex_);
    server = std::move(server_);
  }
  if (server) server->stop();
}

bool DnsProxy::running() const {
  std::lock_guard lock(server_mutex_);
  return server_ != nullptr;
}

int DnsProxy::port() const {
  std::lock_guard lock(server_mutex_);
  return server_ ? server_->port() : 0;
}

size_t DnsProxy::pending_upstream() const {
  std::lock_guard lock(server_mutex_);
  return server_ ? server_->pending_upstream() : 0;
}

size_t DnsProxy::open_tcp_connections() const {
  std::lock_guard lock(server_mutex_);
  return server_ ? server_->open_tcp_connections() : 0;
}

}  // namespace hw::dns
