#ifdef _WIN32
#include <windows.h>

#include "cloud/time_zone.h"

namespace hw::cloud {

std::optional<long long> _current_utc_offset() {
  TIME_ZONE_INFORMATION tz{};
  DWORD which = GetTimeZoneInformation(&tz);
  if (which == TIME_ZONE_ID_INVALID) return std::nullopt;
  // Bias is minutes to add to local time to reach UTC; the offset is its negation.
  long bias = tz.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += tz.DaylightBias;
  else if (which == TIME_ZONE_ID_STANDARD) bias += tz.StandardBias;
  return -static_cast<long long>(bias) * 60;
}

}  // namespace hw::cloud
#endif
