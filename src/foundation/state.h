#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/json_text.h"
#include "foundation/platform.h"
#include "foundation/process.h"

namespace hw::state {

using Json = hw::json::Json;
namespace fs = std::filesystem;

struct UsageData {
  std::string date;  // YYYY-MM-DD, local calendar
  long long seconds = 0;
};

// {"date": "...", "seconds": N} on one line, no newline.
std::string usage_file_text(const UsageData& d);

// Creates the usage file as {today, 0} when missing, then protects it as world-readable. The
// form with a platform and a runner lets tests see the commands without running them.
void protect_usage_file(const std::string& today);
void protect_usage_file(const std::string& today, Platform platform, proc::Runner& runner);
// In-place writes of the usage file between two flushes to the disk: one minute of 5-second ticks.
inline constexpr unsigned USAGE_FLUSH_EVERY = 12;

// Replaces the usage file; a reader or a crash finds the old count or the new one, never a part
// of one. A count of the file's current length is written in place and reaches the disk with
// every USAGE_FLUSH_EVERY-th write or at flush_usage_file(); any other is written durably.
void update_usage_file(const UsageData& data);
// Puts every count written so far on the disk: called before the machine is powered off or
// suspended. Logs a failure, never throws.
void flush_usage_file();
// The parsed JSON of the usage file, or null when missing, unreadable or not JSON. The failure is
// logged once, and again only when it changes or after a successful read.
Json read_usage_file();

std::string get_mode();
void set_mode(const std::string& mode);
bool get_paused();
void set_paused(bool paused);

inline constexpr const char* SID_SYSTEM = "*S-1-5-18";
inline constexpr const char* SID_ADMINISTRATORS = "*S-1-5-32-544";
inline constexpr const char* SID_USERS = "*S-1-5-32-545";

std::vector<proc::Argv> windows_acl_commands(const std::string& path, bool world_readable);

// Owner root (or SYSTEM), mode 644 / 600. Never fails.
void protect_file(const fs::path& path, bool world_readable = true);
void protect_file(const fs::path& path, bool world_readable, Platform platform, proc::Runner& runner);

}  // namespace hw::state
