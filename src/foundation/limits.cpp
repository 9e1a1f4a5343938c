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

std::optional<long long> fitting_integer(const hw::json::Json& v) {
  // nlohmann keeps integers past the signed range as unsigned, and is_number_integer() holds for
  // those too: get<long long>() would wrap them.
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  return std::nullopt;
}

bool computable_limit_hours(const hw::json::Json& v) {
  if (auto n = fitting_integer(v)) return *n >= -LIMIT_HOURS_COMPUTABLE_MAX && *n <= LIMIT_HOURS_COMPUTABLE_MAX;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // Below the largest whole value, so that d * 3600 stays inside a long long.
  constexpr double kMax = static_cast<double>(LIMIT_HOURS_COMPUTABLE_MAX) - 1024.0;
  return std::isfinite(d) && d >= -kMax && d <= kMax;
}

bool storable_limit_hours(const hw::json::Json& v) {
  return computable_limit_hours(v) && v.get<double>() >= 0;
}

bool valid_break_minute(long long minute) { return minute >= BREAK_MINUTE_MIN && minute <= BREAK_MINUTE_MAX; }

bool valid_limit_hours(long long hours) { return hours >= LIMIT_HOURS_MIN && hours <= LIMIT_HOURS_MAX; }

bool valid_block_time(std::string_view text) { return validate_time(text); }

bool valid_stored_limit_hours(const hw::json::Json& v) { return number_within(v, LIMIT_HOURS_MIN, LIMIT_HOURS_MAX); }

bool valid_stored_break_minute(const hw::json::Json& v) {
  return v.is_null() || number_within(v, BREAK_MINUTE_MIN, BREAK_MINUTE_MAX);
}

}  // namespace hw::limits
