#pragma once
// The ranges a person may give the rules, in one place for every screen that asks: the terminal
// setup, the tray's input fields and the control server's checks.
#include <limits>
#include <optional>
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

// The numbers the program computes with. A value from outside (a control request, a cloud
// command, config.json) is checked against these before it is used or stored, so that nothing
// wraps: 18446744073709551615 hours is not -1 hour.
//
// The largest daily limit, in whole hours, whose seconds fit the counter's long long.
inline constexpr long long LIMIT_HOURS_COMPUTABLE_MAX = std::numeric_limits<long long>::max() / 3600;
// The length of a day: a daily limit this long or longer is never reached within one.
inline constexpr long long DAY_SECONDS = 86400;

// A JSON integer as a long long; nothing for any other value (a fraction, a boolean, text) and
// for an integer that does not fit.
std::optional<long long> fitting_integer(const hw::json::Json& v);

// Whether a daily limit in hours is a number the counter can compute with: a JSON number (not a
// boolean), finite, at most LIMIT_HOURS_COMPUTABLE_MAX. Negative values compute (as no time at all).
bool computable_limit_hours(const hw::json::Json& v);

// What a local save may store (the control server's save_config): a computable limit of 0 hours
// or more (no upper bound: a day or more is never reached); a break minute as valid_stored_break_minute.
bool storable_limit_hours(const hw::json::Json& v);

// Stored values (config.json): a number within the range (a fraction allowed, as the counter
// reads fractions); for the break also null, which means no break.
bool valid_stored_limit_hours(const hw::json::Json& v);
bool valid_stored_break_minute(const hw::json::Json& v);

}  // namespace hw::limits
