#pragma once
// Warns before the service interrupts the user's work on schedule: 10, 5 and 1 minutes before the
// block window starts (the computer shuts down) and before the hourly break (it suspends). The
// times come from the same rules the service applies (history::upcoming_interruptions), so the
// notice and the shutdown can never disagree. Nothing is announced while the interruption is
// already in force, while enforcement is paused or before it has started; a notice counts as given
// only once it was delivered.
#include <QString>

#include <array>
#include <set>
#include <string>
#include <utility>

#include "foundation/clock.h"
#include "foundation/json_text.h"
#include "gui/app/desktop_notice.h"

namespace hw::gui {

class InterruptionNotifier {
 public:
  static constexpr std::array<int, 3> NOTICES{10, 5, 1};

  explicit InterruptionNotifier(Deliver deliver);

  // One look at the rules `cfg` at `now`. `enforcing`: enforcement has started and is not paused.
  // `mode` words the effect ("fullscreen" covers the screen instead of shutting down).
  void tick(const hw::json::Json& cfg, SysTime now, bool enforcing, const std::string& mode);

  // The notices given so far: (kind and start minute of the interruption, minutes before).
  const std::set<std::pair<std::string, int>>& given() const { return given_; }

 private:
  Deliver deliver_;
  std::set<std::pair<std::string, int>> given_;
};

}  // namespace hw::gui
