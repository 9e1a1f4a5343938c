// macOS: every enabled network service is asked and changed through networksetup.
#include <fmt/format.h>

#include "dns/redirect/backends.h"
#include "dns/redirect/texts.h"
#include "foundation/log.h"

namespace hw::dns::redirect {

Strings _mac_active_services(const RedirectContext& ctx) {
  proc::RunResult r = ctx.run().run({"networksetup", "-listallnetworkservices"});
  if (!r.started) {
    notify(fmt::format(fmt::runtime(text::SERVICES_FAILED), r.error));
    return {};
  }
  Strings out;
  auto lines = _lines(r.out);
  for (size_t i = 1; i < lines.size(); ++i) {  // the first line is a note
    std::string name = _trim(lines[i]);
    if (name.empty() || name[0] == '*') continue;  // '*': switched off
    out.push_back(name);
  }
  return out;
}

Strings _mac_read_dns(const RedirectContext& ctx, const std::string& service) {
  proc::RunResult r = ctx.run().run({"networksetup", "-getdnsservers", service});
  if (!r.started) return {};
  std::string all = _trim(r.out);
  if (all.empty() || all.find("aren't") != std::string::npos) return {};
  Strings out;
  for (const auto& line : _lines(all)) {
    std::string t = _trim(line);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

int _mac_install(const RedirectContext& ctx, Json& record, const std::string& primary, const SaveRecord& save) {
  Json services = Json::object();
  int changed = 0;
  for (const std::string& service : _mac_active_services(ctx)) {
    services[service] = _mac_read_dns(ctx, service);
    record["services"] = services;
    save(record);  // on record before the service is touched
    _exec(ctx, {"networksetup", "-setdnsservers", service, primary});
    ++changed;
  }
  record["services"] = services;
  return changed;
}

void _mac_restore(const RedirectContext& ctx, const Json& record) {
  if (!record.contains("services") || !record["services"].is_object()) return;
  std::string primary = record.contains("primary") && record["primary"].is_string() ? record["primary"].get<std::string>() : "";
  for (const auto& [service, servers] : record["services"].items()) {
    proc::Argv argv{"networksetup", "-setdnsservers", service};
    for (const auto& s : _json_strings(servers))
      if (!s.empty() && s != primary) argv.push_back(s);
    // "Empty" clears the manual servers: the service takes them from DHCP again.
    if (argv.size() == 3) argv.push_back("Empty");
    _exec(ctx, argv);
  }
}

Strings _mac_live_servers(const RedirectContext& ctx) {
  Strings out;
  for (const auto& service : _mac_active_services(ctx)) {
    Strings s = _mac_read_dns(ctx, service);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

}  // namespace hw::dns::redirect
