// Finding the user's desktop on Linux: the active graphical login session, its X display and
// the X authority file that lets a process of that user draw there.
#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "enforcement/machine/warning.h"
#include "foundation/text.h"

namespace hw::machine {

namespace {

constexpr auto kLoginctlTimeout = std::chrono::seconds(5);
constexpr const char* kMsgSessionError = "Session detection error: {}";

using text::trim;

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string loginctl(proc::Runner& r, const proc::Argv& argv) {
  proc::RunOptions o;
  o.timeout = kLoginctlTimeout;
  proc::RunResult res = r.run(argv, o);
  if (!res.started) throw std::runtime_error(res.error);
  if (res.timed_out) throw std::runtime_error(fmt::format("{} timed out", proc::join_argv(argv)));
  return trim(res.out);
}

// Entries of `dir` whose names start with `prefix`, sorted by name.
std::vector<fs::path> entries_with_prefix(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string _find_xwayland_display(const fs::path& socket_dir) {
  auto sockets = entries_with_prefix(socket_dir, "X");
  if (sockets.empty()) return ":0";
  return ":" + sockets.front().filename().string().substr(1);
}

std::string _find_xwayland_auth(const WarningEnv& env, const std::string& user, int uid) {
  fs::path run = env.run_user_dir / std::to_string(uid);
  std::optional<std::string> home = env.home_of ? env.home_of(user) : std::nullopt;
  fs::path home_dir = home ? fs::path(*home) : fs::path("/home") / user;
  std::error_code ec;
  if (fs::exists(run / "gdm" / "Xauthority", ec)) return (run / "gdm" / "Xauthority").string();
  for (const char* prefix : {".mutter-Xwaylandauth.", "xauth_"}) {
    auto found = entries_with_prefix(run, prefix);
    if (!found.empty()) return found.front().string();
  }
  if (fs::exists(home_dir / ".Xauthority", ec)) return (home_dir / ".Xauthority").string();
  return "";
}

std::optional<ActiveSession> _get_active_session(const WarningEnv& env) {
  try {
    proc::Runner& r = env.runner ? *env.runner : proc::system_runner();
    std::istringstream lines(loginctl(r, {"loginctl", "list-sessions", "--no-legend"}));
    for (std::string line; std::getline(lines, line);) {
      auto f = words(line);
      if (f.size() < 3) continue;
      const std::string& sid = f[0];
      std::string type = loginctl(r, {"loginctl", "show-session", sid, "-p", "Type", "--value"});
      std::string active = loginctl(r, {"loginctl", "show-session", sid, "-p", "Active", "--value"});
      if (active != "yes" || (type != "x11" && type != "wayland")) continue;

      ActiveSession s;
      s.uid = std::stoi(f[1]);
      s.user = f[2];
      s.type = type;
      s.display = _find_xwayland_display(env.x11_socket_dir);
      s.xauthority = _find_xwayland_auth(env, s.user, s.uid);
      s.env = env.base_env ? *env.base_env : proc::current_environ();
      const std::string runtime = fmt::format("/run/user/{}", s.uid);
      s.env["XDG_RUNTIME_DIR"] = runtime;
      s.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
      s.env["DISPLAY"] = s.display;
      s.env["QT_QPA_PLATFORM"] = "wayland;xcb";
      if (!s.xauthority.empty()) s.env["XAUTHORITY"] = s.xauthority;
      else s.env.erase("XAUTHORITY");
      return s;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    if (env.print) env.print(fmt::format(kMsgSessionError, e.what()));
    return std::nullopt;
  }
}

}  // namespace hw::machine
