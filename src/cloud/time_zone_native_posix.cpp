#include <time.h>

#include "cloud/time_zone.h"

namespace hw::cloud {

std::optional<long long> _current_utc_offset() {
  time_t now = ::time(nullptr);
  struct tm local {};
  if (now == static_cast<time_t>(-1) || !::localtime_r(&now, &local)) return std::nullopt;
  return static_cast<long long>(local.tm_gmtoff);
}

}  // namespace hw::cloud
