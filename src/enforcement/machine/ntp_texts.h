#pragma once
// The clock check's own log lines (fmt format strings).

namespace hw::machine::ntp_text {

inline constexpr const char* W32TIME_STARTING = "Windows Time service is not running. Starting it...";
inline constexpr const char* W32TIME_START_FAILED = "Error starting w32time service: {}";
inline constexpr const char* W32TM_NO_STRATUM = "w32tm reported no stratum; NTP state is unknown.";
inline constexpr const char* W32TM_BAD_STRATUM = "w32tm stratum is {}; forcing a resync.";
inline constexpr const char* SYSTEMSETUP_FAILED = "systemsetup failed: {}";
inline constexpr const char* AUTO_TIME_OFF = "Automatic date & time is disabled.";
inline constexpr const char* SNTP_FAILED = "sntp against {} failed: {}";
inline constexpr const char* STEPPING = "Clock is off by {:.3f}s; stepping it with sntp -sS.";
inline constexpr const char* STEP_FAILED = "sntp -sS failed: {}";
inline constexpr const char* OFFSET_TOO_LARGE = "Clock is off by {:.3f}s against {}.";
// Linux: the tool could not answer (missing, failing, hung); logged once per distinct failure.
inline constexpr const char* TIMEDATECTL_FAILED = "timedatectl failed: {}";
// Linux without a clock service that answers: our own check against the public time servers.
inline constexpr const char* SNTP_CONFIRMED = "Clock confirmed by network time: {} of {} time servers agree.";
inline constexpr const char* SNTP_DIFFERS = "clock differs from network time by {} s";
inline constexpr const char* SNTP_TOO_FEW = "Network time check: {} of {} time servers answered, {} needed ({}).";
inline constexpr const char* UNEXPECTED = "Error at ntp_state: {}";
// The error of a command that ran but exited non-zero.
inline constexpr const char* NON_ZERO_EXIT = "Command '{}' returned non-zero exit status {}.";

}  // namespace hw::machine::ntp_text
