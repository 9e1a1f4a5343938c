#include "foundation/counting.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hw::counting {

long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_weekend(SysTime t) {
  const int wday = local_tm(t).tm_wday;  // 0 is Sunday
  return wday == 0 || wday == 6;
}

const char* profile_name_for(SysTime t) { return is_weekend(t) ? PROFILE_WEEKEND : PROFILE_WEEKDAY; }

double seconds_of_day(SysTime t) {
  const std::tm tm = local_tm(t);
  const auto since_second = t - std::chrono::floor<std::chrono::seconds>(t);
  return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + std::chrono::duration<double>(since_second).count();
}

namespace {
// A finite double as a whole number, or nothing when it does not fit.
std::optional<long long> fitting(double d) {
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<long long>(d);
}
}  // namespace

std::optional<long long> whole_seconds(const Json& v) {
  if (v.is_number_integer()) return limits::fitting_integer(v);
  if (v.is_number_float()) return fitting(std::floor(v.get<double>()));
  return std::nullopt;
}

std::optional<long long> daily_limit_seconds(const Json& hours) {
  if (hours.is_boolean() || !hours.is_number()) return std::nullopt;
  if (!limits::computable_limit_hours(hours)) {
    const bool below = hours.is_number_float() ? hours.get<double>() < 0
                                               : !hours.is_number_unsigned() && hours.get<long long>() < 0;
    return below ? -LIMIT_NEVER_REACHED_SECONDS : LIMIT_NEVER_REACHED_SECONDS;
  }
  if (auto h = limits::fitting_integer(hours)) return *h * 3600;
  return fitting(std::floor(hours.get<double>() * 3600));
}

bool limit_reached(long long limit_seconds, long long used_seconds) {
  if (limit_seconds >= limits::DAY_SECONDS) return false;
  return used_seconds >= limit_seconds;
}

std::optional<int> break_minute(const Json& v) {
  if (v.is_number_integer()) {
    const std::optional<long long> m = limits::fitting_integer(v);  // 2^64 - 1 is not minute -1
    if (!m || *m < std::numeric_limits<int>::min() || *m > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*m);
  }
  if (v.is_number_float()) {
    const double d = std::ceil(v.get<double>());
    if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(d);
  }
  return std::nullopt;
}

long long remaining_minutes(long long limit_seconds, long long used_seconds) {
  // Both are bounded to half the range first, so the difference cannot wrap.
  constexpr long long kHalf = std::numeric_limits<long long>::max() / 2;
  const long long left = floor_div(std::clamp(limit_seconds, -kHalf, kHalf) - std::clamp(used_seconds, -kHalf, kHalf), 60);
  return left < 0 ? 0 : left;
}

}  // namespace hw::counting
