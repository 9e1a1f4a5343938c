#pragma once
// The counting rules that the service's usage counter and the status screens both apply, so the
// screens never show a different day type, limit or remaining time than the counter enforces.
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/json_text.h"
#include "foundation/limits.h"

namespace hw::counting {

using Json = hw::json::Json;

inline constexpr const char* PROFILE_WEEKDAY = "weekday";
inline constexpr const char* PROFILE_WEEKEND = "weekend";

// Division rounding towards minus infinity, for counts that may have run past the limit.
long long floor_div(long long a, long long b);

// Saturday and Sunday of the local calendar.
bool is_weekend(SysTime t);
// "weekend" on Saturday and Sunday, else "weekday".
const char* profile_name_for(SysTime t);

// The local time of day of `t` in seconds, fractions included (the block window's end is an exact
// minute, so the fraction matters).
double seconds_of_day(SysTime t);

// A stored count of seconds (a fraction rounded down); nothing for a value that is not a number.
std::optional<long long> whole_seconds(const Json& v);

// DAILY_LIMIT_HOURS in seconds (a fractional hour counts to the second, rounded down); nothing
// for a value that is not a number. A number too large for the counter reads as
// LIMIT_NEVER_REACHED_SECONDS (too far below zero: its negative), never as a wrapped value.
std::optional<long long> daily_limit_seconds(const Json& hours);
inline constexpr long long LIMIT_NEVER_REACHED_SECONDS = limits::LIMIT_HOURS_COMPUTABLE_MAX * 3600;

// Whether the day's count has used up the limit. A limit of a day or more is never reached.
bool limit_reached(long long limit_seconds, long long used_seconds);

// The minute of the hourly break from POMODORO_START: a fractional minute starts the break at the
// first whole minute at or past it. Nothing for null (no break) and for a value that is not a number.
std::optional<int> break_minute(const Json& v);

// Limit minus the day's count in whole minutes, never below 0.
long long remaining_minutes(long long limit_seconds, long long used_seconds);

}  // namespace hw::counting
