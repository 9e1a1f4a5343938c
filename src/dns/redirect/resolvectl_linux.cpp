// Linux with systemd-resolved: every link is asked and changed through resolvectl.
#include <fmt/format.h>

#include "dns/redirect/backends.h"
#include "dns/redirect/texts.h"
#include "foundation/log.h"

namespace hw::dns::redirect {

Strings _json_strings(const Json& v) {
  Strings out;
  if (!v.is_array()) return out;
  for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : json::to_text(e));
  return out;
}

Strings _linux_active_links(const RedirectContext& ctx) {
  proc::RunResult r = ctx.run().run({"ip", "-o", "link", "show", "up"});
  if (!r.started) {
    notify(fmt::format(fmt::runtime(text::LINKS_FAILED), r.error));
    return {};
  }
  Strings out;
  for (const std::string& line : _lines(r.out)) {
    // "2: enp6s0: <BROADCAST,...> ..." -> the name between the first two colons.
    size_t first = line.find(':');
    if (first == std::string::npos) continue;
    size_t second = line.find(':', first + 1);
    std::string name = _trim(line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    if (name.empty() || name == "lo") continue;
    out.push_back(name);
  }
  return out;
}

Strings _linux_resolvectl_values(const RedirectContext& ctx, const std::string& verb, const std::string& link) {
  proc::RunResult r = ctx.run().run({"resolvectl", verb, link});
  if (!r.started) return {};
  size_t p = r.out.find("):");
  if (p == std::string::npos) return {};
  return _split_ws(r.out.substr(p + 2));
}

Strings _linux_read_dns(const RedirectContext& ctx, const std::string& link) {
  return _linux_resolvectl_values(ctx, "dns", link);
}

LinkSettings _linux_read_link_settings(const RedirectContext& ctx, const std::string& link) {
  LinkSettings s;
  Strings route = _linux_resolvectl_values(ctx, "default-route", link);
  s.default_route = route.empty() ? "" : route.front();
  s.domains = _linux_resolvectl_values(ctx, "domain", link);
  return s;
}

bool _linux_has_resolved(const RedirectContext& ctx) {
  proc::RunResult r = ctx.run().run({"resolvectl", "status"});
  return r.started && !r.timed_out && r.exit_code == 0;
}

void _linux_restore_link(const RedirectContext& ctx, const std::string& link, const Strings& servers,
                         const std::optional<LinkSettings>& settings, const std::string& primary) {
  Strings kept;
  for (const auto& s : servers)
    if (!s.empty() && s != primary) kept.push_back(s);
  if (kept.empty()) {
    // Nothing better recorded than the proxy itself: let the network manager's settings return.
    if (!servers.empty()) notify(fmt::format(fmt::runtime(text::LINK_UNKNOWN), link));
    _exec(ctx, {"resolvectl", "revert", link});
    return;
  }
  proc::Argv dns{"resolvectl", "dns", link};
  dns.insert(dns.end(), kept.begin(), kept.end());
  _exec(ctx, dns);
  proc::Argv domain{"resolvectl", "domain", link};
  if (settings && !settings->domains.empty()) {
    domain.insert(domain.end(), settings->domains.begin(), settings->domains.end());
  } else {
    domain.push_back("");  // clears the routing domains
  }
  _exec(ctx, domain);
  if (settings && (settings->default_route == "yes" || settings->default_route == "no")) {
    _exec(ctx, {"resolvectl", "default-route", link, settings->default_route});
  }
}

int _linux_install(const RedirectContext& ctx, Json& record, const std::string& primary, const SaveRecord& save) {
  Json links = Json::object();
  Json settings = Json::object();
  int changed = 0;
  for (const std::string& link : _linux_active_links(ctx)) {
    Strings servers = _linux_read_dns(ctx, link);
    LinkSettings st = _linux_read_link_settings(ctx, link);
    links[link] = servers;
    Json js = Json::object();
    js["domains"] = st.domains;
    js["default_route"] = st.default_route;
    settings[link] = js;
    record["links"] = links;
    record["link_settings"] = settings;
    save(record);  // the link is on record before it is touched
    _exec(ctx, {"resolvectl", "dns", link, primary});
    _exec(ctx, {"resolvectl", "domain", link, "~."});
    ++changed;
  }
  record["links"] = links;
  record["link_settings"] = settings;
  return changed;
}

void _linux_restore(const RedirectContext& ctx, const Json& record) {
  std::string primary = record.contains("primary") && record["primary"].is_string() ? record["primary"].get<std::string>() : "";
  if (!record.contains("links") || !record["links"].is_object()) return;
  const Json* all_settings = record.contains("link_settings") && record["link_settings"].is_object()
                                 ? &record["link_settings"] : nullptr;
  for (const auto& [link, servers] : record["links"].items()) {
    std::optional<LinkSettings> settings;
    if (all_settings && all_settings->contains(link) && (*all_settings)[link].is_object()) {
      const Json& js = (*all_settings)[link];
      LinkSettings s;
      if (js.contains("domains")) s.domains = _json_strings(js["domains"]);
      if (js.contains("default_route") && js["default_route"].is_string()) s.default_route = js["default_route"].get<std::string>();
      settings = s;
    }
    _linux_restore_link(ctx, link, _json_strings(servers), settings, primary);
  }
}

Strings _linux_live_servers(const RedirectContext& ctx) {
  Strings out;
  for (const auto& link : _linux_active_links(ctx)) {
    Strings s = _linux_read_dns(ctx, link);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

}  // namespace hw::dns::redirect
