#pragma once
// "gui.pid" in the per-user data directory: the running tray's process id in decimal, UTF-8, no
// line end. It exists while a tray that answers second launches runs; a second launch on Windows
// reads it to hand the foreground right over.
#include <filesystem>
#include <optional>

namespace hw::gui {

inline constexpr const char* PID_FILE_NAME = "gui.pid";

// <user data dir>/gui.pid. Throws when the data directory cannot be made.
std::filesystem::path _pid_file_path();
// Writes this process's id. A failure is logged and otherwise ignored: the tray runs without it.
void _write_pid_file();
// Removes the file; a missing file or any other failure is ignored.
void _remove_pid_file();
// The process id in the file (surrounding white space ignored), or none when it is missing or
// not a positive decimal number.
std::optional<long long> _read_pid_file();

}  // namespace hw::gui
