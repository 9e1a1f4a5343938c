#pragma once
// The decisions of the control protocol, with no socket in sight: which actions need the
// password, what each action does and what it answers. The server's event loop and its workers
// call into this; so do the tests and the fuzz target.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control/account_link.h"
#include "foundation/clock.h"
#include "foundation/json_text.h"
#include "foundation/repeat_log.h"

namespace hw::control {

using Json = hw::json::Json;
using ReloadCallback = std::function<void()>;

struct HandlerOptions {
  Clock* clock = nullptr;  // today's date for dns_stats and the report window; null: the system clock
  std::chrono::milliseconds failure_delay{1000};  // the wait after a wrong password
  // Whether DNS filtering is armed right now, for `status` ("dns_armed"); null: reported false.
  std::function<bool()> dns_armed;
};

class RequestHandler {
 public:
  RequestHandler(ReloadCallback on_config_reload, CloudLinkCallback on_cloud_link, HandlerOptions options = {});

  // The actions answered without the control password: status, dns_stats, report_app_usage.
  static bool is_open_action(const Json& request);

  // The whole dispatch, on the caller's thread, including the wait after a wrong password.
  // Throws what an action does not handle itself (the connection then ends without a reply).
  Json handle_request(const Json& request);

  // One of the three open actions. Throws as handle_request.
  Json answer_open(const Json& request);

  // Every other request: the bootstrap, the password check and the gated actions. Does not wait
  // after a wrong password; sets `failed_verification` so the caller can.
  Json answer_guarded(const Json& request, bool& failed_verification);

  // One request line to one reply line (none: the connection ends without a reply).
  std::optional<std::string> handle_line(std::string_view line);

  const HandlerOptions& options() const { return options_; }

  // While the service starts (the clock is not verified yet, the stores are not open), `status`
  // says so with `"starting": true` and every other request gets "service is starting".
  void set_starting(bool starting) { starting_ = starting; }
  bool starting() const { return starting_; }
  // The reply to `request` while starting; none once started, or for `status`.
  std::optional<Json> starting_reply(const Json& request) const;

  // The parts of the dispatch, for tests.
  Json _status();
  Json _dns_stats(const Json& payload);
  Json _report_app_usage(const Json& payload);
  Json _save_config(const Json& payload);
  Json _start_enforcement();

 private:
  ReloadCallback on_config_reload_;
  CloudLinkCallback on_cloud_link_;
  HandlerOptions options_;
  Clock& clock_;
  // Refused app usage reports, logged once per change with a count: any local program can send
  // them as fast as it likes.
  RepeatLog refused_reports_;
  std::atomic<bool> starting_{false};
};

// The request's payload ({} when missing or empty); throws when it is something else.
Json _payload_of(const Json& request);

}  // namespace hw::control
