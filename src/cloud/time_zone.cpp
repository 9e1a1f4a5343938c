#include "cloud/time_zone.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "foundation/text.h"

namespace hw::cloud {

namespace {

std::optional<std::string> zone_from_link(const std::filesystem::path& localtime) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(localtime, ec);
  if (ec) return std::nullopt;
  std::string s = resolved.generic_string();
  constexpr std::string_view marker = "zoneinfo/";
  size_t at = s.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string zone = s.substr(at + marker.size());
  if (zone.empty()) return std::nullopt;
  return zone;
}

std::optional<std::string> zone_from_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string zone = text::trim(content.str());
  if (zone.empty()) return std::nullopt;
  return zone;
}

}  // namespace

std::string _zone_from_offset(long long offset_seconds) {
  // Floor division: -03:30 lies in the hour that starts at -04:00.
  long long hours = offset_seconds / 3600;
  if (offset_seconds % 3600 != 0 && offset_seconds < 0) --hours;
  if (hours == 0) return "UTC";
  // Etc/GMT names carry the POSIX sign: east of UTC is negative.
  return fmt::format("Etc/GMT{:+d}", -hours);
}

std::string local_time_zone(const TimeZoneSources& sources) {
  try {
    if (auto zone = zone_from_link(sources.localtime)) return *zone;
    if (auto zone = zone_from_file(sources.timezone_file)) return *zone;
    std::optional<long long> offset = sources.utc_offset_seconds ? sources.utc_offset_seconds()
                                                                 : _current_utc_offset();
    if (!offset) return "UTC";
    return _zone_from_offset(*offset);
  } catch (const std::exception&) {
    return "UTC";
  }
}

std::string local_time_zone() { return local_time_zone(TimeZoneSources{}); }

}  // namespace hw::cloud
