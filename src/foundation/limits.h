#pragma once
// The ranges a person may give the rules, in one place for every screen that asks: the terminal
// setup, the tray's input fields and the control server's checks.
#include <string_view>

#include "foundation/json_text.h"

namespace hw::limits {

// The minute of the hour at which the hourly break starts.
inline constexpr int BREAK_MINUTE_MIN = 0;
inline constexpr int BREAK_MINUTE_MAX = 59;
// The daily limit in hours (0: no use at all; 24: the whole day).
inline constexpr int LIMIT_HOURS_MIN = 0;
inline constexpr int LIMIT_HOURS_MAX = 24;

bool valid_break_minute(long long minute);
bool valid_limit_hours(long long hours);
// A block time exactly as "HH:MM", 00-23 and 00-59.
bool valid_block_time(std::string_view text);

// Stored values (config.json): a number within the range (a fraction allowed, as the counter
// reads fractions); for the break also null, which means no break.
bool valid_stored_limit_hours(const hw::json::Json& v);
bool valid_stored_break_minute(const hw::json::Json& v);

}  // namespace hw::limits
