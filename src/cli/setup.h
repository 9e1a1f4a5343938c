#pragma once
// `hourwarden config`: the terminal counterpart of the first-launch dialog and the settings tab.
// It writes config.json directly (run it as root), so it validates everything it stores.
#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/json_text.h"
#include "foundation/platform.h"
#include "foundation/process.h"

namespace hw::cli::setup {

using Json = hw::json::Json;
namespace fs = std::filesystem;

// The one literal of the dialogue that is not translated.
inline constexpr const char* SAVE_FAILED = "[!] Save failed: {}";

// The service's launchd label; the property list sits in /Library/LaunchDaemons.
inline constexpr const char* LAUNCHD_LABEL = "com.hourwarden.service";
inline constexpr const char* LAUNCHD_PLIST = "/Library/LaunchDaemons/com.hourwarden.service.plist";
inline constexpr const char* SYSTEMD_UNIT = "hourwarden";

// Standard input ended before the dialogue did: nothing is written.
class InputEnded : public std::runtime_error {
 public:
  InputEnded() : std::runtime_error("standard input ended before the setup was finished") {}
};

// Where the dialogue reads and writes: line by line, so it works on a pipe as on a terminal.
struct Console {
  std::istream& in;
  std::ostream& out;
};

// Shows `prompt_text` and reads one line (without its line ending). Throws InputEnded at the end.
std::string read_line(Console& io, const std::string& prompt_text);

// "  {label} [{current}: {value}]: " and the trimmed answer, or `current` when it is empty.
std::string prompt(Console& io, const std::string& label, const std::string& current);

// One profile: exactly DAILY_LIMIT_HOURS, POMODORO_START, BLOCK_START, BLOCK_END. The limit takes
// whole hours 0-24, the break a minute 0-59 or the listed "off" word (null: no break); Enter keeps
// a stored value that is within its range, null included.
Json ask_config(Console& io, const std::string& label, const Json& current);

// The blocklist: new patterns replace the current list only after an explicit yes.
std::vector<std::string> ask_blocklist(Console& io, const Json& current);

// The rules of a first setup in words, with what starting at `now` would do.
void _describe_rules(Console& io, const Json& cfg, SysTime now);

// Restarts the service without asking: (success, translated message).
std::pair<bool, std::string> do_restart_service(Platform platform, proc::Runner& runner);
std::pair<bool, std::string> do_restart_service();
// Asks, then restarts.
void restart_service(Console& io, Platform platform, proc::Runner& runner);

// The Windows service wrapper: `winsw` on the search path, else ../winsw.exe.
std::string _find_winsw(Platform platform, const std::string& path_env);
// The first number of the macOS product version; 0 when unreadable.
int _macos_major(proc::Runner& runner);

// Everything the whole dialogue touches, so it runs against a temporary file and a fake runner.
struct Session {
  Console io;
  fs::path config_path;
  Clock& clock;
  Platform platform;
  proc::Runner& runner;
};
void run(Session& s);

// The whole dialogue on the real terminal, config.json and service manager.
void main();

}  // namespace hw::cli::setup
