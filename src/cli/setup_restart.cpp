// Restarting the service through the platform's service manager, so it reads the new rules.
#include <cctype>
#include <cstdlib>
#include <ostream>

#include "cli/setup.h"
#include "foundation/i18n.h"

namespace hw::cli::setup {

using i18n::t;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string _find_winsw(Platform platform, const std::string& path_env) {
  const char sep = platform == Platform::Windows ? ';' : ':';
  const std::vector<std::string> names =
      platform == Platform::Windows ? std::vector<std::string>{"winsw.exe", "winsw.cmd", "winsw.bat", "winsw"}
                                    : std::vector<std::string>{"winsw"};
  size_t pos = 0;
  while (pos <= path_env.size()) {
    const size_t end = path_env.find(sep, pos);
    const std::string dir = path_env.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!dir.empty())
      for (const auto& n : names)
        if (is_file(fs::path(dir) / n)) return (fs::path(dir) / n).string();
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return (fs::path("..") / "winsw.exe").string();
}

int _macos_major(proc::Runner& runner) {
  try {
    const proc::RunResult r = runner.run({"sw_vers", "-productVersion"});
    if (!r.ok()) return 0;
    size_t i = 0;
    while (i < r.out.size() && std::isspace(static_cast<unsigned char>(r.out[i]))) ++i;
    int major = 0;
    bool any = false;
    for (; i < r.out.size() && std::isdigit(static_cast<unsigned char>(r.out[i])) && major < 100000; ++i) {
      major = major * 10 + (r.out[i] - '0');
      any = true;
    }
    return any ? major : 0;
  } catch (...) {
    return 0;
  }
}

std::pair<bool, std::string> do_restart_service(Platform platform, proc::Runner& runner) {
  try {
    std::vector<proc::Argv> must_succeed;
    if (platform == Platform::Windows) {
      const char* path = std::getenv("PATH");
      must_succeed.push_back({_find_winsw(platform, path ? path : ""), "restart"});
    } else if (platform == Platform::Darwin) {
      if (_macos_major(runner) >= 11) {
        runner.run({"launchctl", "bootout", std::string("system/") + LAUNCHD_LABEL});  // not loaded is fine
        must_succeed.push_back({"launchctl", "bootstrap", "system", LAUNCHD_PLIST});
      } else {
        runner.run({"launchctl", "unload", "-w", LAUNCHD_PLIST});  // not loaded is fine
        must_succeed.push_back({"launchctl", "load", "-w", LAUNCHD_PLIST});
      }
    } else {
      must_succeed.push_back({"systemctl", "restart", SYSTEMD_UNIT});
    }
    for (const auto& argv : must_succeed)
      if (!runner.run(argv).ok()) return {false, t("restart_error")};
    return {true, t("restart_done")};
  } catch (...) {
    return {false, t("restart_error")};
  }
}

std::pair<bool, std::string> do_restart_service() {
  return do_restart_service(current_platform(), proc::system_runner());
}

void restart_service(Console& io, Platform platform, proc::Runner& runner) {
  // Only "y" exactly, in either case: this restarts a privileged service.
  std::string answer = read_line(io, t("ask_restart"));
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (answer != "y") return;
  io.out << t("restarting") << '\n';
  io.out << do_restart_service(platform, runner).second << '\n';
}

}  // namespace hw::cli::setup
