#pragma once
// The words for the service's interruptions (block window, daily limit, hourly break): what the
// Status tab, the tray's tool tip and the tray's notices say about what comes next and what is in
// force. One place, so the three never word the same event differently.
#include <QString>

#include <string_view>

#include "foundation/time_of_day.h"
#include "history/status.h"

namespace hw::gui {

// A local time of day as the user's locale writes it.
QString clock_text(TimeOfDay t);

// What comes next: "Block window from 20:00 — the computer shuts down", "Break at :55 — sleeps
// for 5 min"; in fullscreen mode the screen is covered instead. Empty kind: nothing scheduled.
QString next_interruption_text(const history::Interruption& next, std::string_view mode);

// What is in force, for the state pill: block window until its end, limit reached, break until
// the full hour. Empty for an empty kind.
QString active_interruption_text(const history::Interruption& active);

// The notice `minutes_left` minutes before `next` starts.
QString interruption_notice_text(const history::Interruption& next, long long minutes_left, std::string_view mode);

}  // namespace hw::gui
