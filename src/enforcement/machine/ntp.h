#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/platform.h"
#include "enforcement/machine/sntp.h"
#include "foundation/process.h"

namespace hw::machine {

inline constexpr const char* NTP_SYNCED = "synced";
inline constexpr const char* NTP_UNSYNCED = "unsynced";
inline constexpr const char* NTP_UNKNOWN = "unknown";
inline constexpr double NTP_MAX_OFFSET_SEC = 5.0;
inline constexpr const char* DARWIN_DEFAULT_TIME_SERVER = "time.apple.com";

// Remembers the last failure the clock check logged, so that a tool that keeps failing the same
// way is logged once per change rather than at every retry. Shared by the copies of an NtpEnv.
class ClockCheckFailures {
 public:
  // True when `failure` differs from the last one logged (and remembers it).
  bool changed(const std::string& failure);
  // The check ran: the next failure is news again.
  void clear();

 private:
  std::mutex m_;
  std::optional<std::string> last_;
};

// What the clock check needs from the machine; defaults are the real ones.
struct NtpEnv {
  Platform platform = current_platform();
  proc::Runner* runner = nullptr;  // null: the system runner
  Clock* clock = nullptr;          // for the waits; null: the system clock
  bool is_root = false;            // effective uid 0 (macOS stepping); filled by default_ntp_env()
  std::string ntp_conf = "/etc/ntp.conf";
  // Linux, where timedatectl is missing or cannot answer (no systemd): ask these time servers
  // ourselves. None: no check of our own (the default here; default_ntp_env() fills it in).
  std::optional<SntpOptions> sntp;
  // Each NtpEnv starts with a memory of its own; default_ntp_env() hands out the process's one.
  std::shared_ptr<ClockCheckFailures> failures = std::make_shared<ClockCheckFailures>();
  // The outcome of our own network time check, logged once per change as well.
  std::shared_ptr<ClockCheckFailures> sntp_outcomes = std::make_shared<ClockCheckFailures>();
};
NtpEnv default_ntp_env();
// The time servers of our own check: HOURWARDEN_NTP_SERVERS when set, else the public time
// servers that no blocklist may cover.
std::vector<std::string> default_sntp_servers();
// The resolvers the DNS proxy forwards to (fixed ones, else those recorded before the redirect,
// else the machine's own, else the proxy's defaults): never the proxy itself.
std::vector<std::string> _proxy_upstreams();

// Our own check: "synced" when at least SNTP_MIN_AGREEING servers answer within NTP_MAX_OFFSET_SEC
// of the local clock, "unsynced" when enough answer but do not agree with it, else "unknown".
std::string sntp_state(const NtpEnv& env);
// Effective user id 0 (ntp_native_posix.cpp); false on Windows, where only macOS's stepping
// would ask.
bool _effective_root();

// "synced", "unsynced" or "unknown". Never fails.
std::string ntp_state();
std::string ntp_state(const NtpEnv& env);
bool is_ntp_synced();

std::optional<int> parse_w32tm_stratum(const std::string& out);
// UTF-8 when valid, else the OEM code page (CP437 here), else Latin-1. Never fails.
std::string _decode_console(const std::string& bytes);

}  // namespace hw::machine
