#pragma once
// The power actions' own log lines (fmt format strings).

namespace hw::machine::power_text {

inline constexpr const char* MACOS_SHUTDOWN = "macOS shutdown";
inline constexpr const char* LINUX_SHUTDOWN = "Linux shutdown";
inline constexpr const char* WINDOWS_SUSPEND = "Windows suspend";
inline constexpr const char* MACOS_SUSPEND = "macOS suspend";
inline constexpr const char* LINUX_SUSPEND = "Linux suspend";
inline constexpr const char* SHUTDOWN_FAILED = "Failed shutdown_all: {}";
inline constexpr const char* SUSPEND_FAILED = "Suspend failed: {}";
inline constexpr const char* CANCEL_FAILED = "Failed to cancel shutdown: {}";
inline constexpr const char* CANCELLED = "Pending shutdowns cancelled.";
// The error of a command that ran but exited non-zero.
inline constexpr const char* NON_ZERO_EXIT = "Command '{}' returned non-zero exit status {}.";

}  // namespace hw::machine::power_text
