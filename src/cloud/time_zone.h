#pragma once
// The name of the time zone this machine decides its dates in, reported to the cloud service so
// that it reads the machine's days the same way.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hw::cloud {

// Where the zone is looked up; tests point these at a folder of their own.
struct TimeZoneSources {
  std::filesystem::path localtime = "/etc/localtime";
  std::filesystem::path timezone_file = "/etc/timezone";
  // The current offset of local time from UTC in seconds; none when it cannot be told.
  std::function<std::optional<long long>()> utc_offset_seconds;  // empty: the machine's own
};

// An IANA name (Europe/Berlin) from the /etc/localtime link, else /etc/timezone's content, else
// a whole-hour Etc/GMT zone from the current offset, else "UTC". Never fails.
std::string local_time_zone();
std::string local_time_zone(const TimeZoneSources& sources);

// The offset's seconds floor-divided into whole hours: "UTC" for 0, else "Etc/GMT" with the hours
// negated and signed (the POSIX sign of those names): +05:30 gives Etc/GMT-5, -03:30 Etc/GMT+4.
std::string _zone_from_offset(long long offset_seconds);

// The machine's current offset of local time from UTC in seconds; none when it cannot be told.
std::optional<long long> _current_utc_offset();

}  // namespace hw::cloud
