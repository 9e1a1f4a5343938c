// `hourwarden status [--json]`: today's usage as the counter sees it, without waiting for the
// clock. Standard output carries the answer and nothing else, so scripts can parse it.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <optional>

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
#include "control/client.h"
#include "enforcement/usage.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/json_text.h"

namespace hw::cli {

namespace {

using i18n::t;
using Json = hw::json::Json;

// How long `status` waits for the service's own answer about DNS filtering: a service that is up
// answers `status` at once; one that is not refuses the connection at once.
constexpr double kServiceAskSeconds = 2.0;

// Whether the running service has DNS filtering armed; none when no service answers (stopped,
// still starting, or older than the answer).
std::optional<bool> dns_armed_now() {
  const Json reply = control::send_command("status", std::nullopt, std::nullopt, kServiceAskSeconds);
  if (!reply.is_object() || !json::truthy(reply.value("ok", Json(false)))) return std::nullopt;
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return std::nullopt;
  const auto armed = data->find("dns_armed");
  if (armed == data->end() || !armed->is_boolean()) return std::nullopt;
  return armed->get<bool>();
}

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
  std::optional<bool> dns_armed;
  {
    StdoutToStderr quiet;
    // One clock check and no waiting: an unverified clock is reported, not waited for.
    enforcement::UsageManagerExtended usage(false);
    st = usage.current_usage_status();
    dns_armed = dns_armed_now();
  }

  if (a.json) {
    Json j = enforcement::to_json(st);
    j["dns_armed"] = dns_armed ? Json(*dns_armed) : Json();
    std::cout << json::dump(j) << std::endl;
    return;
  }
  std::cout << t("cli_status_header") << "\n"
            << t("cli_status_limit", {{"hours", std::to_string(st.limit_hours)}}) << "\n";
  if (st.usage_readable && st.remaining_minutes)
    std::cout << t("cli_status_remaining", {{"minutes", std::to_string(*st.remaining_minutes)}}) << "\n";
  else
    std::cout << t("cli_status_remaining_unknown") << "\n";
  if (!st.ntp_verified) std::cout << t("cli_status_ntp_warning") << "\n";
  if (!config::enforcement_started(config::read_raw()))
    std::cout << t("cli_status_not_enforcing") << "\n" << t("cli_status_not_enforcing_hint") << "\n";
  std::cout << t(!dns_armed ? "cli_status_dns_unknown" : *dns_armed ? "cli_status_dns_on" : "cli_status_dns_off") << "\n";
  std::cout.flush();
}

}  // namespace hw::cli
