// `hourwarden status [--json]`: today's usage as the counter sees it, without waiting for the
// clock. Standard output carries the answer and nothing else, so scripts can parse it.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#define hw_dup _dup
#define hw_dup2 _dup2
#define hw_close _close
#else
#include <unistd.h>
#define hw_dup ::dup
#define hw_dup2 ::dup2
#define hw_close ::close
#endif

#include "cli/handlers.h"
#include "enforcement/usage.h"
#include "foundation/config.h"
#include "foundation/json_text.h"

namespace hw::cli {

namespace {

constexpr const char* kHeader = "--- Usage Status ---";
constexpr const char* kLimit = "Daily Limit: {}h";
constexpr const char* kRemaining = "Remaining:   {} minutes";
constexpr const char* kRemainingUnknown = "Remaining:   unknown (usage file not readable)";
constexpr const char* kNtpWarning = "[!] Clock not verified against NTP; this reading may be off.";
constexpr const char* kNotEnforcing = "[!] Not enforcing yet: setup is not finished (#56).";
constexpr const char* kNotEnforcingHint = "    Open Hourwarden, or run: sudo hourwarden config";

// Points file descriptor 1 at standard error for its lifetime, so every console copy of a log
// line written meanwhile (by whatever component) stays off the answer.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = hw_dup(1);
    if (saved_ >= 0) hw_dup2(2, 1);
  }
  ~StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ >= 0) {
      hw_dup2(saved_, 1);
      hw_close(saved_);
    }
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

void cmd_status(const Args& a) {
  enforcement::UsageStatus st;
  {
    StdoutToStderr quiet;
    // One clock check and no waiting: an unverified clock is reported, not waited for.
    enforcement::UsageManagerExtended usage(false);
    st = usage.current_usage_status();
  }

  if (a.json) {
    std::cout << json::dump(enforcement::to_json(st)) << std::endl;
    return;
  }
  std::cout << kHeader << "\n" << fmt::format(kLimit, st.limit_hours) << "\n";
  if (st.usage_readable && st.remaining_minutes)
    std::cout << fmt::format(kRemaining, *st.remaining_minutes) << "\n";
  else
    std::cout << kRemainingUnknown << "\n";
  if (!st.ntp_verified) std::cout << kNtpWarning << "\n";
  if (!config::enforcement_started(config::read_raw())) std::cout << kNotEnforcing << "\n" << kNotEnforcingHint << "\n";
  std::cout.flush();
}

}  // namespace hw::cli
