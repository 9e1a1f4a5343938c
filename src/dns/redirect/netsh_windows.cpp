// Windows: each connected adapter's IPv4 DNS servers through netsh, and outbound firewall rules
// against the well-known DNS-over-HTTPS resolvers so that a browser's own secure DNS cannot
// step around the proxy. netsh prints localised labels, so the parsing leans on address literals
// and a few fixed words (English, German and French labels).
#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <regex>

#include "dns/redirect/backends.h"
#include "dns/redirect/texts.h"
#include "foundation/log.h"

namespace hw::dns::redirect {

const DohEndpoint _DOH_ENDPOINTS[12] = {
    {"1.1.1.1", "Cloudflare"},       {"1.0.0.1", "Cloudflare-2"},  {"8.8.8.8", "Google"},
    {"8.8.4.4", "Google-2"},         {"9.9.9.9", "Quad9"},         {"149.112.112.112", "Quad9-2"},
    {"208.67.222.222", "OpenDNS"},   {"208.67.220.220", "OpenDNS-2"}, {"94.140.14.14", "AdGuard"},
    {"94.140.15.15", "AdGuard-2"},   {"45.90.28.0", "NextDNS"},    {"45.90.30.0", "NextDNS-2"},
};

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool has(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

proc::Argv netsh_ipv4(std::initializer_list<std::string> rest) {
  proc::Argv a{"netsh", "interface", "ipv4"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

}  // namespace

std::string _firewall_rule_name(const DohEndpoint& e) { return std::string(_FIREWALL_RULE_PREFIX) + "-" + e.label; }

Strings _ipv4_literals(std::string_view text) {
  static const std::regex re(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
  Strings out;
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) out.push_back(it->str());
  return out;
}

WinSnapshot parse_win_dnsservers(std::string_view text) {
  WinSnapshot snap;
  snap.dhcp = has(lower(std::string(text)), "dhcp");
  for (const auto& line : _lines(text)) {
    if (line.find('%') != std::string::npos) continue;  // IPv6 lines carry a zone index
    // The first server stands on its label's line, further ones on lines of their own.
    for (const auto& addr : _ipv4_literals(line))
      if (std::find(snap.servers.begin(), snap.servers.end(), addr) == snap.servers.end()) snap.servers.push_back(addr);
  }
  return snap;
}

Strings _win_parse_adapters(std::string_view text) {
  Strings out;
  for (const auto& line : _lines(text)) {
    // index, metric, MTU, state, then the name (the rest of the line, spaces included)
    std::string rest = line;
    Strings fields;
    for (int k = 0; k < 4; ++k) {
      size_t b = rest.find_first_not_of(" \t");
      if (b == std::string::npos) break;
      size_t e = rest.find_first_of(" \t", b);
      fields.push_back(rest.substr(b, e == std::string::npos ? std::string::npos : e - b));
      rest = e == std::string::npos ? "" : rest.substr(e);
    }
    std::string name = _trim(rest);
    if (fields.size() < 4 || name.empty()) continue;
    if (lower(fields[3]) != "connected") continue;
    if (lower(name) == "loopback pseudo-interface 1") continue;
    out.push_back(name);
  }
  return out;
}

WinIpConfig _win_parse_ip_config(std::string_view text) {
  WinIpConfig c;
  for (const auto& raw : _lines(text)) {
    std::string line = lower(raw);
    // "DHCP enabled: Yes" / "DHCP aktiviert: Ja" / "DHCP activé : Oui" ("activ" whatever the
    // console code page made of the accent).
    if (has(line, "dhcp") && (has(line, "enabled") || has(line, "aktiviert") || has(line, "activ"))) {
      c.dhcp_ip = has(line, "yes") || has(line, "ja") || has(line, "oui");
    } else if (has(line, "gateway") || has(line, "passerelle")) {
      auto addrs = _ipv4_literals(line);
      if (!addrs.empty()) c.gateway = addrs.front();
    }
  }
  return c;
}

Strings _win_adapters_with_ipv4(const RedirectContext& ctx) {
  proc::RunResult r = ctx.run().run(netsh_ipv4({"show", "interfaces"}));
  if (!r.started) {
    notify(fmt::format(fmt::runtime(text::ADAPTERS_FAILED), r.error));
    return {};
  }
  return _win_parse_adapters(r.out);
}

WinSnapshot _win_read_dns(const RedirectContext& ctx, const std::string& adapter) {
  proc::RunResult r = ctx.run().run(netsh_ipv4({"show", "dnsservers", "name=" + adapter}));
  if (!r.started) {
    notify(fmt::format(fmt::runtime(text::ADAPTER_READ_FAILED), adapter, r.error));
    return WinSnapshot{true, {}, false};
  }
  return parse_win_dnsservers(r.out);
}

WinIpConfig _win_read_ip_config(const RedirectContext& ctx, const std::string& adapter) {
  proc::RunResult r = ctx.run().run(netsh_ipv4({"show", "config", "name=" + adapter}));
  if (!r.started) return WinIpConfig{};
  return _win_parse_ip_config(r.out);
}

void _win_set_dns_static(const RedirectContext& ctx, const std::string& adapter, const std::string& address) {
  _exec(ctx, netsh_ipv4({"set", "dnsservers", "name=" + adapter, "static", address, "primary", "validate=no"}));
}

void _win_restore_dns(const RedirectContext& ctx, const std::string& adapter, const WinSnapshot& snap) {
  const auto to_dhcp = netsh_ipv4({"set", "dnsservers", "name=" + adapter, "dhcp"});
  if (snap.unknown) {
    WinIpConfig cfg = _win_read_ip_config(ctx, adapter);
    if (!cfg.dhcp_ip && !cfg.gateway.empty()) {
      notify(fmt::format(fmt::runtime(text::ADAPTER_GATEWAY), adapter, cfg.gateway));
      _win_set_dns_static(ctx, adapter, cfg.gateway);
    } else {
      notify(fmt::format(fmt::runtime(text::ADAPTER_DHCP), adapter));
      _exec(ctx, to_dhcp);
    }
    return;
  }
  if (snap.dhcp) {
    _exec(ctx, to_dhcp);
    return;
  }
  if (snap.servers.empty()) {
    _exec(ctx, netsh_ipv4({"set", "dnsservers", "name=" + adapter, "static", "none", "validate=no"}));
    return;
  }
  _win_set_dns_static(ctx, adapter, snap.servers.front());
  for (size_t i = 1; i < snap.servers.size(); ++i)
    _exec(ctx, netsh_ipv4({"add", "dnsservers", "name=" + adapter, snap.servers[i], "validate=no"}));
}

Strings _win_add_firewall_rules(const RedirectContext& ctx, const std::function<void(const Strings&)>& on_progress) {
  Strings added;
  for (const auto& ep : _DOH_ENDPOINTS) {
    std::string name = _firewall_rule_name(ep);
    // A rule of that name left from before goes first, so that rules never pile up.
    _exec(ctx, {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + name});
    if (on_progress) {
      Strings pending = added;
      pending.push_back(name);
      on_progress(pending);
    }
    proc::RunResult r = _exec(ctx, {"netsh", "advfirewall", "firewall", "add", "rule", "name=" + name, "dir=out",
                                    "action=block", "protocol=TCP", std::string("remoteip=") + ep.address,
                                    "remoteport=443"});
    if (r.exit_code == 0 && !r.timed_out) {
      added.push_back(name);
    } else if (on_progress) {
      on_progress(added);
    }
  }
  return added;
}

void _win_remove_firewall_rules(const RedirectContext& ctx, const Strings& names) {
  for (const auto& name : names) _exec(ctx, {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + name});
}

int _win_install(const RedirectContext& ctx, Json& record, const std::string& primary, const SaveRecord& save) {
  Json adapters = Json::object();
  record["adapters"] = adapters;
  record["firewall_rules"] = Json::array();
  int changed = 0;
  for (const std::string& adapter : _win_adapters_with_ipv4(ctx)) {
    WinSnapshot snap = _win_read_dns(ctx, adapter);
    bool listed = !snap.servers.empty();
    snap.servers.erase(std::remove(snap.servers.begin(), snap.servers.end(), primary), snap.servers.end());
    Json a = Json::object();
    a["dhcp"] = snap.dhcp;
    a["servers"] = snap.servers;
    // Only the primary was set and not by DHCP: an earlier record was lost, the rollback guesses.
    if (snap.servers.empty() && !snap.dhcp && listed) a["unknown"] = true;
    adapters[adapter] = a;
    record["adapters"] = adapters;
    save(record);  // on record before the adapter is touched
    _win_set_dns_static(ctx, adapter, primary);
    ++changed;
  }
  // Without a redirected adapter there is nothing for the rules to protect.
  if (changed == 0) return 0;
  Strings rules = _win_add_firewall_rules(ctx, [&](const Strings& pending) {
    record["firewall_rules"] = pending;
    save(record);
  });
  record["firewall_rules"] = rules;
  return changed;
}

void _win_restore(const RedirectContext& ctx, const Json& record) {
  if (record.contains("adapters") && record["adapters"].is_object()) {
    for (const auto& [adapter, a] : record["adapters"].items()) {
      WinSnapshot snap;
      snap.dhcp = a.is_object() && a.contains("dhcp") ? json::truthy(a["dhcp"]) : false;
      snap.servers = a.is_object() && a.contains("servers") ? _json_strings(a["servers"]) : Strings{};
      snap.unknown = a.is_object() && a.contains("unknown") && json::truthy(a["unknown"]);
      _win_restore_dns(ctx, adapter, snap);
    }
  }
  if (record.contains("firewall_rules")) _win_remove_firewall_rules(ctx, _json_strings(record["firewall_rules"]));
}

Strings _win_live_servers(const RedirectContext& ctx) {
  Strings out;
  for (const auto& adapter : _win_adapters_with_ipv4(ctx)) {
    Strings s = _win_read_dns(ctx, adapter).servers;
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

}  // namespace hw::dns::redirect
