#pragma once
// Pointing the machine's resolver at the local proxy, and putting it back. Every change is on
// record in dns_state.json before it is made, so that a restarted service, the exit hooks or
// `hourwarden restore-dns` can undo it even when the process that made it is gone.
#include <string>
#include <vector>

#include "dns/redirect/context.h"

namespace hw::dns::redirect {

struct InstallResult {
  bool ok = false;     // something was pointed at the primary and is on record
  std::string error;   // why not
};

// Points every active interface at `primary` and records what it changed (on Windows also the
// DoH firewall rules). Never throws: a failure midway is rolled back inside and reported.
InstallResult install_dns_redirect(const std::string& primary = "127.0.0.1", const RedirectContext& ctx = {});

// Undoes whatever dns_state.json records and deletes it. Safe at any time, any number of times;
// does nothing (and logs nothing) without a record. Never throws.
void restore_dns_redirect(const RedirectContext& ctx = {});

// Asks the system to forget cached DNS answers. Never throws.
void flush_dns_cache(const RedirectContext& ctx = {});

struct DnsStateSummary {
  bool armed = false;
  std::vector<std::string> recorded;
  std::string primary;
};
// From dns_state.json only.
DnsStateSummary dns_state_summary(const RedirectContext& ctx = {});

// The resolvers the machine uses right now, loopback left out.
std::vector<std::string> read_system_dns(const RedirectContext& ctx = {});

// The resolvers recorded before the redirect, the primary left out; empty without a record.
std::vector<std::string> current_upstream_dns(const RedirectContext& ctx = {});

// Linux: whether the redirect goes through systemd-resolved (else through the resolver file).
bool _linux_uses_resolvectl(const RedirectContext& ctx);

}  // namespace hw::dns::redirect
