#include "foundation/limits.h"

#include <cmath>

#include "foundation/time_of_day.h"

namespace hw::limits {

namespace {
bool number_within(const hw::json::Json& v, double lo, double hi) {
  if (v.is_boolean() || !v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d >= lo && d <= hi;
}
}  // namespace

bool valid_break_minute(long long minute) { return minute >= BREAK_MINUTE_MIN && minute <= BREAK_MINUTE_MAX; }

bool valid_limit_hours(long long hours) { return hours >= LIMIT_HOURS_MIN && hours <= LIMIT_HOURS_MAX; }

bool valid_block_time(std::string_view text) { return validate_time(text); }

bool valid_stored_limit_hours(const hw::json::Json& v) { return number_within(v, LIMIT_HOURS_MIN, LIMIT_HOURS_MAX); }

bool valid_stored_break_minute(const hw::json::Json& v) {
  return v.is_null() || number_within(v, BREAK_MINUTE_MIN, BREAK_MINUTE_MAX);
}

}  // namespace hw::limits
