#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace hw {

// A time of day to the minute, as the block window's ends are written.
struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int minutes() const { return hour * 60 + minute; }
  std::string text() const;  // "HH:MM"
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// Lenient reading used for config.json: "H:M" with optional blanks and sign per part (so 7:5 is
// 07:05); exactly two parts, hour 0-23, minute 0-59. Empty on anything else.
std::optional<TimeOfDay> parse_block_time(std::string_view text);

// Strict reading used where a person types a time: exactly "HH:MM", 00-23 and 00-59.
bool validate_time(std::string_view text);

// The block window test shared by the service and the screens. `seconds_of_day` is the current
// time of day in seconds (fractions allowed). Both ends are inclusive and the end is an exact
// minute: a window ending 07:00 is open at 07:00:00 and closed a moment later. A window whose
// end is not after its start crosses midnight; equal ends block the whole day.
bool in_block_window(double seconds_of_day, TimeOfDay start, TimeOfDay end);

}  // namespace hw
