#pragma once
// The rules of a profile in words, for the setup screens (terminal and first-launch dialog).
#include <array>
#include <string>
#include <utility>

#include "foundation/clock.h"
#include "foundation/json_text.h"
#include "foundation/time_of_day.h"

namespace hw::history {

using Json = hw::json::Json;

// The strict HH:MM test of typed times, shared with the usage counter's module.
using hw::validate_time;

// Severities of start_now_message.
inline constexpr const char* SEVERITY_BLOCK = "block";
inline constexpr const char* SEVERITY_POMODORO = "pomodoro";
inline constexpr const char* SEVERITY_LIMIT = "limit";
inline constexpr const char* SEVERITY_OK = "ok";

// The block window in words; a window whose end is not after its start reads as overnight.
std::string time_range(const std::string& start, const std::string& end);
// The hourly break in words; null means no break.
std::string break_text(const Json& pomodoro);
// Daily limit, shutdown window, sleep break of one profile.
std::array<std::string, 3> rule_cells(const Json& profile);
// (severity, text) of what starting now would do, "block", "limit", "pomodoro" or "ok";
// `used_seconds` is today's count (a limit already used up bites at once too).
std::pair<std::string, std::string> start_now_message(const Json& cfg, SysTime now, long long used_seconds = 0);
std::pair<std::string, std::string> start_now_message(const Json& cfg);

}  // namespace hw::history
