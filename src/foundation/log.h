#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace hw {

inline constexpr std::uintmax_t LOG_MAX_BYTES = 2097152;
inline constexpr int LOG_BACKUP_COUNT = 3;

// Writes "[YYYY-MM-DD HH:MM:SS] content" to standard output and to the log file. Never fails.
void notify(std::string_view content);

// "notify.log" in the running account's home directory.
std::filesystem::path log_file();

// For tests: send the log to another file, and optionally silence standard output.
void set_log_file_for_tests(const std::filesystem::path& p);
void set_log_stdout(bool enabled);
// Where the console copy of each line goes (default stdout; null: nowhere). `status` sends it to
// stderr so that standard output carries nothing but the answer.
void set_log_console(std::FILE* stream);

// Rotates the log when it has reached LOG_MAX_BYTES. Best effort, silent.
void _rotate_log(const std::filesystem::path& p);

}  // namespace hw
