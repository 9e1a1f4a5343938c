// The two commands the cloud service may send. `unlock` is unsigned: it is the only loosening
// the cloud may order, and the worst a forged one can do is release a machine, which its owner can
// undo. `set_policy` is signed with the owner's key and bounded by the remote caps, so the cloud
// can relay a tightening but never forge or overdo one.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "cloud/caps.h"
#include "cloud/numbers.h"
#include "cloud/signing.h"
#include "cloud/sync.h"
#include "crypto/password.h"
#include "foundation/atomic_file.h"
#include "foundation/config.h"
#include "foundation/config_update.h"
#include "foundation/config_lock.h"
#include "foundation/log.h"
#include "foundation/state.h"

namespace hw::cloud {

namespace fs = std::filesystem;
using hw::json::member;

namespace {

// A missing member reads as 0; anything that is no whole number is thrown.
long long expires_at_of(const Json& command) {
  const Json v = member(command, "expires_at");
  return v.is_null() ? 0 : as_whole_number(v);
}

std::string nonce_of(const Json& command) { return hw::json::to_text(member(command, "nonce")); }

// The device's cloud origin, the host no blocklist addition may cover.
std::string origin_of(const Json& device) {
  const Json base = member(device, "base_url");
  if (base.is_string() && !base.get_ref<const std::string&>().empty()) return base.get<std::string>();
  return config::constants().CLOUD_BASE_URL;
}

}  // namespace

std::string CloudSync::_apply(const Json& device, const Json& command) {
  const Json action = member(command, "action");
  try {
    if (action == Json("unlock")) return _unlock(device, command);
    if (action == Json("set_policy")) return _set_policy(device, command);
  } catch (const std::exception& e) {
    notify(fmt::format(sync_text::COMMAND_FAILED, hw::json::to_text(member(command, "id")), e.what()));
    return fmt::format(ack_text::FAILED, e.what());
  }
  notify(fmt::format(sync_text::UNKNOWN_ACTION, hw::json::to_text(action)));
  return ack_text::UNKNOWN_ACTION;
}

std::string CloudSync::_unlock(const Json& device, const Json& command) {
  auto accept = device.find("accept_remote_unlock");
  if (accept != device.end() && !hw::json::truthy(*accept)) return ack_text::UNLOCK_DISABLED;
  if (!outbox_.remember_nonce(nonce_of(command), expires_at_of(command))) return ack_text::REPLAYED;

  const Json payload = member(command, "payload");
  std::vector<std::string> notes;
  if (hw::json::truthy(member(payload, "pause"))) {
    {
      config::ConfigWriteGuard guard;
      state::set_paused(true);
    }
    outbox_.add_event("paused", Json{{"by", "remote unlock"}});
    notes.push_back(ack_text::PAUSED);
  }
  if (hw::json::truthy(member(payload, "clear_password"))) {
    std::error_code ec;
    const bool removed = fs::remove(crypto::secret_file(), ec);
    if (ec) throw fs::filesystem_error("cannot delete the password file", crypto::secret_file(), ec);
    notes.push_back(removed ? ack_text::PASSWORD_CLEARED : ack_text::PASSWORD_UNSET);
  }
  notify(fmt::format(sync_text::UNLOCK_APPLIED, notes.empty() ? std::string(ack_text::NOTHING)
                                                              : fmt::format("{}", fmt::join(notes, ", "))));
  return ack_text::OK;
}

std::string CloudSync::_set_policy(const Json& device, const Json& command) {
  // Expiry, signature, nonce and caps are all settled before config.json is read or written.
  const long long expires_at = expires_at_of(command);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  if (expires_at < now) return ack_text::EXPIRED;
  if (!verify_mac(member(device, "device_id"), command)) {
    notify(sync_text::BAD_SIGNATURE);
    return ack_text::BAD_SIGNATURE;
  }
  // Recorded before the later checks: a refused command's nonce stays used.
  if (!outbox_.remember_nonce(nonce_of(command), expires_at)) return ack_text::REPLAYED;
  Json policy = member(command, "payload");
  if (policy.is_null()) policy = Json::object();
  if (!within_caps(policy)) {
    notify(sync_text::POLICY_EXCEEDS_CAPS);
    return ack_text::EXCEEDS_CAPS;
  }

  const fs::path path = config::config_path();
  {
    // One read-modify-write under the service's config lock, so that a control handler's change
    // made at the same moment is neither lost nor overwritten.
    config::ConfigWriteGuard guard;
    // A file that cannot be read is refused, never replaced by the policy alone.
    Json cfg = config::read_for_update(path);

    const Json additions = remote_additions(policy);
    const Json existing = member(cfg, "DNS_BLOCKLIST");
    if (!additions.is_null() && !additions_within_caps(additions, existing, protected_hosts(origin_of(device)))) {
      notify(sync_text::ADDITIONS_EXCEED_CAPS);
      return ack_text::EXCEEDS_CAPS;
    }
    cfg["weekday"] = policy["weekday"];
    cfg["weekend"] = policy["weekend"];
    if (!additions.is_null()) cfg["DNS_BLOCKLIST"] = merged_blocklist(existing, additions);
    if (!cfg.contains("paused")) cfg["paused"] = false;
    config::write_config(cfg, path, 4);
  }
  state::protect_file(path, true);
  if (on_config_reload_) on_config_reload_();
  notify(sync_text::POLICY_APPLIED);
  return ack_text::OK;
}

}  // namespace hw::cloud
