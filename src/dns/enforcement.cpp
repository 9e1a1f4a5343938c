#include "dns/enforcement.h"

#include <cstdlib>
#include <fmt/format.h>

#include "dns/enforcement_signals.h"
#include "dns/redirect/redirect.h"
#include "foundation/config.h"
#include "foundation/log.h"

namespace hw::dns {

namespace {

// The kind of a JSON value, as a Python reader of config.json would name it.
const char* type_name(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::string: return "str";
    case json::Json::value_t::boolean: return "bool";
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned: return "int";
    case json::Json::value_t::number_float: return "float";
    case json::Json::value_t::object: return "dict";
    case json::Json::value_t::array: return "list";
    default: return "NoneType";
  }
}

}  // namespace

DnsEnforcement::DnsEnforcement(EnforcementOptions options) : options_(std::move(options)) {}

DnsEnforcement::~DnsEnforcement() {
  // Dropping the owner stops a proxy that is still running; the machine is undone by the
  // teardown or by the next start's rollback, never by a destructor.
  std::shared_ptr<DnsProxy> p;
  {
    std::lock_guard<std::mutex> lk(proxy_mutex_);
    p = std::move(proxy_);
  }
  if (p) p->stop();
}

std::vector<std::string> DnsEnforcement::_blocklist_of(const json::Json& config) {
  if (!config.is_object()) return {};
  auto it = config.find("DNS_BLOCKLIST");
  if (it == config.end() || !json::truthy(*it)) return {};
  if (!it->is_array()) {
    notify(fmt::format(fmt::runtime(text::NOT_A_LIST), type_name(*it)));
    return {};
  }
  std::vector<std::string> out;
  for (const auto& e : *it) out.push_back(json::to_text(e));
  return out;
}

bool DnsEnforcement::_stats_enabled(const json::Json& config) {
  if (!config.is_object()) return false;
  auto it = config.find("DNS_STATS");
  return it != config.end() && json::truthy(*it);
}

std::vector<std::string> DnsEnforcement::_pick_upstreams() {
  if (options_.upstreams && !options_.upstreams->empty()) return *options_.upstreams;
  const auto& fixed = config::constants().DNS_UPSTREAMS;
  if (!fixed.empty()) return fixed;
  auto recorded = redirect::current_upstream_dns(options_.redirect);
  if (!recorded.empty()) return recorded;
  auto live = redirect::read_system_dns(options_.redirect);
  if (!live.empty()) return live;
  return default_upstreams();
}

std::shared_ptr<DnsProxy> DnsEnforcement::proxy() const {
  std::lock_guard<std::mutex> lk(proxy_mutex_);
  return proxy_;
}

bool DnsEnforcement::armed() const {
  std::lock_guard<std::mutex> lk(proxy_mutex_);
  return proxy_ != nullptr;
}

void DnsEnforcement::_set_proxy(std::shared_ptr<DnsProxy> p) {
  std::lock_guard<std::mutex> lk(proxy_mutex_);
  proxy_ = std::move(p);
}

void DnsEnforcement::apply(const std::vector<std::string>& patterns, bool collect_stats) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (teardown_started_.load()) return;  // the process is on its way out
  try {
    if (!patterns.empty() && !armed_) {
      _arm(patterns);
    } else if (patterns.empty() && armed_) {
      _disarm();
    } else if (armed_) {
      if (auto p = proxy()) p->set_blocklist(patterns);
    }
    if (auto p = proxy()) p->set_collect_stats(collect_stats);
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::ARM_FAILED), e.what()));
  }
}

void DnsEnforcement::_arm(const std::vector<std::string>& patterns) {
  ProxyOptions po = options_.proxy ? *options_.proxy : default_proxy_options();
  std::shared_ptr<DnsProxy> p;
  std::string error;
  try {
    p = std::make_shared<DnsProxy>(patterns, _pick_upstreams(), false, po);
    // The proxy listens before the machine is pointed at it: never a moment without a resolver.
    p->start();
    auto r = redirect::install_dns_redirect(po.host.empty() ? "127.0.0.1" : po.host, options_.redirect);
    if (!r.ok) error = r.error;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    notify(fmt::format(fmt::runtime(text::ARM_FAILED), error));
    try {
      redirect::restore_dns_redirect(options_.redirect);
    } catch (const std::exception& e) {
      notify(fmt::format(fmt::runtime(text::RESTORE_FAILED), e.what()));
    }
    if (p) p->stop();
    return;
  }
  _set_proxy(p);
  armed_ = true;
  notify(fmt::format(fmt::runtime(text::ARMED), patterns.size()));
}

void DnsEnforcement::_disarm() {
  // Back to the machine's own resolvers while the proxy still answers, then stop it.
  try {
    redirect::restore_dns_redirect(options_.redirect);
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::RESTORE_FAILED), e.what()));
  }
  if (auto p = proxy()) {
    try {
      p->stop();
    } catch (const std::exception& e) {
      notify(fmt::format(fmt::runtime(text::STOP_FAILED), e.what()));
    }
    _set_proxy(nullptr);
  }
  armed_ = false;
  notify(text::DISARMED);
}

void DnsEnforcement::_teardown() {
  std::call_once(teardown_once_, [this] {
    // Set before waiting, so that an apply queued behind the running one gives up.
    teardown_started_.store(true);
    std::lock_guard<std::mutex> lk(mutex_);
    if (auto p = proxy()) {
      try {
        p->stop();
      } catch (const std::exception& e) {
        notify(fmt::format(fmt::runtime(text::STOP_FAILED), e.what()));
      }
    }
    try {
      redirect::restore_dns_redirect(options_.redirect);
    } catch (const std::exception& e) {
      notify(fmt::format(fmt::runtime(text::RESTORE_FAILED), e.what()));
    } catch (...) {
      notify(fmt::format(fmt::runtime(text::RESTORE_FAILED), "unknown error"));
    }
  });
}

namespace {
DnsEnforcement* g_hooked = nullptr;
void run_teardown() {
  if (g_hooked) g_hooked->_teardown();
}
}  // namespace

void _install_shutdown_hooks(DnsEnforcement& enforcement) {
  static std::once_flag once;
  std::call_once(once, [&enforcement] {
    g_hooked = &enforcement;
    std::atexit(run_teardown);                // a normal exit
    _install_signal_teardown(run_teardown);   // SIGTERM, SIGINT (and SIGBREAK)
  });
}

}  // namespace hw::dns
