// The redirect's operations: which backend runs, the record around it, the rollback.
#include "dns/redirect/redirect.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

#include "dns/redirect/backends.h"
#include "dns/redirect/state.h"
#include "dns/redirect/texts.h"
#include "foundation/log.h"

namespace hw::dns::redirect {

namespace {

Platform platform_of(const Json& record, Platform fallback) {
  if (!record.contains("os") || !record["os"].is_string()) return fallback;
  std::string os = record["os"].get<std::string>();
  if (os == "Windows") return Platform::Windows;
  if (os == "Darwin") return Platform::Darwin;
  return Platform::Linux;
}

std::string text_field(const Json& record, const char* key) {
  return record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
}

void add_unique(Strings& out, const std::string& s) {
  if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
}

}  // namespace

bool _linux_uses_resolvectl(const RedirectContext& ctx) { return _linux_has_resolved(ctx); }

InstallResult install_dns_redirect(const std::string& primary, const RedirectContext& ctx) {
  if (!_load_dns_state(ctx).empty()) {
    notify(text::REMNANTS);
    restore_dns_redirect(ctx);
  }
  Json record = Json::object();
  record["os"] = platform_name(ctx.platform);
  record["primary"] = primary;
  // Nothing is changed on the machine unless the record of it is on disk first.
  SaveRecord save = [&ctx](const Json& r) {
    if (!_save_dns_state(r, ctx)) throw std::runtime_error("dns_state.json could not be written");
  };
  try {
    int changed = 0;
    switch (ctx.platform) {
      case Platform::Windows: changed = _win_install(ctx, record, primary, save); break;
      case Platform::Darwin: changed = _mac_install(ctx, record, primary, save); break;
      case Platform::Linux:
        changed = _linux_uses_resolvectl(ctx) ? _linux_install(ctx, record, primary, save)
                                              : _resolv_conf_install(ctx, record, primary, save);
        break;
    }
    if (changed == 0) {
      // Nothing was touched (no interface to point anywhere). Claiming to filter while every
      // lookup still bypasses the proxy would be a lie: report it and leave no record.
      _delete_dns_state(ctx);
      return {false, fmt::format(fmt::runtime(text::NOTHING_REDIRECTED), primary)};
    }
    save(record);
    flush_dns_cache(ctx);
    notify(fmt::format(fmt::runtime(text::REDIRECTED), primary));
    return {true, ""};
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::INSTALL_FAILED), e.what()));
    _save_dns_state(record, ctx);
    restore_dns_redirect(ctx);
    return {false, e.what()};
  }
}

void restore_dns_redirect(const RedirectContext& ctx) {
  Json record = _load_dns_state(ctx);
  if (record.empty()) return;
  RedirectContext rctx = ctx;
  rctx.platform = platform_of(record, ctx.platform);
  try {
    switch (rctx.platform) {
      case Platform::Windows: _win_restore(rctx, record); break;
      case Platform::Darwin: _mac_restore(rctx, record); break;
      case Platform::Linux:
        if (record.contains("resolv_conf")) _resolv_conf_restore(rctx, record);
        _linux_restore(rctx, record);
        break;
    }
    flush_dns_cache(rctx);
    notify(text::RESTORED);
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::RESTORE_FAILED), e.what()));
  }
  // A record never outlives one rollback attempt.
  _delete_dns_state(ctx);
}

void flush_dns_cache(const RedirectContext& ctx) {
  try {
    switch (ctx.platform) {
      case Platform::Windows: _exec(ctx, {"ipconfig", "/flushdns"}); break;
      case Platform::Darwin:
        _exec(ctx, {"dscacheutil", "-flushcache"});
        _exec(ctx, {"killall", "-HUP", "mDNSResponder"});
        break;
      case Platform::Linux:
        if (_on_search_path(ctx, "resolvectl")) _exec(ctx, {"resolvectl", "flush-caches"});
        break;
    }
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::FLUSH_FAILED), e.what()));
  }
}

DnsStateSummary dns_state_summary(const RedirectContext& ctx) {
  DnsStateSummary s;
  Json record = _load_dns_state(ctx);
  if (record.empty()) return s;
  if (record.contains("adapters") && record["adapters"].is_object()) {
    for (const auto& [name, a] : record["adapters"].items()) {
      if (!a.is_object()) continue;
      if (a.contains("unknown") && json::truthy(a["unknown"])) {
        add_unique(s.recorded, "?");
      } else if (a.contains("dhcp") && json::truthy(a["dhcp"])) {
        add_unique(s.recorded, "DHCP");
      }
      if (a.contains("servers"))
        for (const auto& srv : _json_strings(a["servers"])) add_unique(s.recorded, srv);
    }
  }
  for (const char* key : {"services", "links"}) {
    if (!record.contains(key) || !record[key].is_object()) continue;
    for (const auto& [name, servers] : record[key].items())
      for (const auto& srv : _json_strings(servers)) add_unique(s.recorded, srv);
  }
  for (const auto& srv : _resolv_conf_recorded_servers(record))
    if (!_is_loopback(srv)) add_unique(s.recorded, srv);
  s.armed = true;
  s.primary = text_field(record, "primary");
  return s;
}

Strings read_system_dns(const RedirectContext& ctx) {
  Strings out;
  try {
    Strings live;
    switch (ctx.platform) {
      case Platform::Windows: live = _win_live_servers(ctx); break;
      case Platform::Darwin: live = _mac_live_servers(ctx); break;
      case Platform::Linux:
        live = _linux_uses_resolvectl(ctx) ? _linux_live_servers(ctx) : _resolv_conf_live_servers(ctx);
        break;
    }
    for (const auto& s : live)
      if (!_is_loopback(s)) add_unique(out, s);
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::READ_SYSTEM_FAILED), e.what()));
  }
  return out;
}

Strings current_upstream_dns(const RedirectContext& ctx) {
  Strings out;
  Json record = _load_dns_state(ctx);
  if (record.empty()) return out;
  std::string primary = text_field(record, "primary");
  auto take = [&](const Strings& servers) {
    for (const auto& s : servers)
      if (s != primary) add_unique(out, s);
  };
  switch (platform_of(record, ctx.platform)) {
    case Platform::Windows:
      if (record.contains("adapters") && record["adapters"].is_object())
        for (const auto& [name, a] : record["adapters"].items())
          if (a.is_object() && a.contains("servers")) take(_json_strings(a["servers"]));
      break;
    case Platform::Darwin:
      if (record.contains("services") && record["services"].is_object())
        for (const auto& [name, servers] : record["services"].items()) take(_json_strings(servers));
      break;
    case Platform::Linux:
      if (record.contains("links") && record["links"].is_object())
        for (const auto& [name, servers] : record["links"].items()) take(_json_strings(servers));
      for (const auto& s : _resolv_conf_recorded_servers(record))
        if (!_is_loopback(s)) add_unique(out, s);
      break;
  }
  return out;
}

}  // namespace hw::dns::redirect
