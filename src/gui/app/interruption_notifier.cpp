#include "gui/app/interruption_notifier.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "foundation/log.h"
#include "gui/widgets/interruption_text.h"
#include "gui/widgets/text.h"
#include "history/status.h"

namespace hw::gui {

namespace {

// One start of one interruption: its kind and the minute it starts, since the epoch.
std::string occurrence_key(const history::Interruption& i) {
  const auto minute = std::chrono::duration_cast<std::chrono::minutes>(i.at.time_since_epoch()).count();
  return fmt::format("{}@{}", i.kind, minute);
}

}  // namespace

InterruptionNotifier::InterruptionNotifier(Deliver deliver) : deliver_(std::move(deliver)) {}

void InterruptionNotifier::tick(const hw::json::Json& cfg, SysTime now, bool enforcing, const std::string& mode) {
  // Forget the notices of starts that have passed; a key's minute is its start.
  const long long now_minute = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  for (auto it = given_.begin(); it != given_.end();) {
    const long long start = std::stoll(it->first.substr(it->first.find('@') + 1));
    it = start < now_minute - 1 ? given_.erase(it) : std::next(it);
  }
  if (!enforcing) return;

  for (const history::Interruption& next : history::upcoming_interruptions(cfg, now)) {
    const std::string key = occurrence_key(next);
    std::vector<int> due;
    for (int before : NOTICES)
      if (next.seconds_until <= before * 60LL && !given_.count({key, before})) due.push_back(before);
    if (due.empty()) continue;
    // Whole minutes, rounded up: 30 seconds before the start still reads "in 1 min".
    const long long minutes_left = (next.seconds_until + 59) / 60;
    bool delivered = false;
    try {
      delivered = deliver_ && deliver_(tr_key("window_title"), interruption_notice_text(next, minutes_left, mode));
    } catch (const std::exception& e) {
      notify(fmt::format("Tray notification failed: {}", e.what()));
    }
    if (delivered)
      for (int before : due) given_.insert({key, before});
  }
}

}  // namespace hw::gui
