#pragma once
// A person's desktop, private to one test: an X server (Xvfb) with a window manager (openbox),
// a session bus of its own with the accessibility bus on it, and the tools that play the
// person: xdotool for the hands, `import` for a screenshot, and what a screen reader reads
// (atspi_tree.py, through AT-SPI) for finding things on the screen and reading their text. Every
// process here is the test's own child and is ended by its PID.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/cloud_peer.h"
#include "foundation/json_text.h"
#include "foundation/process.h"
#include "gui/sampler_x_server.h"

namespace hw::cloud_server::test {

namespace fs = std::filesystem;

// The full path of `program` on the test's PATH, or "".
inline std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// One accessible object as a screen reader finds it, in screen coordinates.
struct Accessible {
  std::string role, name;
  bool showing = false;
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

class Desktop {
 public:
  static constexpr const char* AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher";
  // The distribution's Python, where the GObject bindings of AT-SPI are (not a user's own Python
  // that may come first on PATH).
  static constexpr const char* PYTHON = "/usr/bin/python3";

  // What this machine lacks for a desktop ("" when nothing).
  static std::string missing() {
    std::string out;
    for (const char* p : {"Xvfb", "openbox", "xdotool", "xprop", "import", "dbus-daemon", "dbus-send", PYTHON,
                          AT_SPI_BUS_LAUNCHER})
      if (find_program(p).empty()) out += std::string(out.empty() ? "" : ", ") + p;
    if (!find_program(PYTHON).empty()) {
      proc::RunOptions o;
      o.timeout = std::chrono::seconds(30);
      auto r = proc::system_runner().run(
          {PYTHON, "-c", "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi"}, o);
      if (!r.ok()) out += std::string(out.empty() ? "" : ", ") + "python3 with Atspi (gir1.2-atspi-2.0, python3-gi)";
    }
    return out;
  }

  // `dir`: where the processes' output goes. Throws when a part does not come up.
  explicit Desktop(const fs::path& dir) : dir_(dir), x_("", "1280x960x24") {
    if (!x_.up()) throw std::runtime_error("Xvfb did not start");
    env_["DISPLAY"] = x_.display();
    start_bus();
    wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{find_program("openbox"), "--sm-disable"},
                                         dir_ / "openbox.out", environment());
    // It is there once it has published its check window.
    if (!wait_until([&] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find('#') != std::string::npos; },
                    30s))
      throw std::runtime_error("openbox did not come up: " + wm_->output());
    // The accessibility bus, as a desktop session starts it; toolkits find it through the session
    // bus (org.a11y.Bus).
    a11y_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{AT_SPI_BUS_LAUNCHER, "--launch-immediately"}, dir_ / "at-spi.out", environment());
    if (!wait_until([&] { return bus_has("org.a11y.Bus"); }, 30s))
      throw std::runtime_error("the accessibility bus did not come up: " + a11y_->output());
    // What a desktop does when a screen reader is turned on; toolkits then publish their widgets.
    auto on = run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                   "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                   "variant:boolean:true"});
    if (!on.ok()) throw std::runtime_error("accessibility could not be turned on: " + on.err);
  }
  ~Desktop() {
    // The launcher ends the accessibility bus it started; the session bus goes last.
    if (a11y_) a11y_->stop(SIGTERM, 10s);
    if (wm_) wm_->stop(SIGTERM, 10s);
    if (bus_) bus_->stop(SIGTERM, 10s);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // DISPLAY and DBUS_SESSION_BUS_ADDRESS of this desktop, over the test's environment.
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env;
    for (char** p = environ; p && *p; ++p) {
      std::string s(*p);
      auto eq = s.find('=');
      if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    env.erase("WAYLAND_DISPLAY");
    env.erase("XDG_RUNTIME_DIR");
    for (const auto& [k, v] : env_) env[k] = v;
    return env;
  }
  // The variables a program needs to be on this desktop.
  const std::map<std::string, std::string>& session() const { return env_; }

  proc::RunResult run(const proc::Argv& argv, std::chrono::milliseconds limit = 30s) const {
    proc::RunOptions o;
    o.timeout = limit;
    o.env = environment();
    return proc::system_runner().run(argv, o);
  }
  // xdotool with these arguments; throws when it fails.
  void xdotool(const proc::Argv& args) const {
    proc::Argv argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    if (!r.ok()) throw std::runtime_error("xdotool failed: " + r.err + r.error);
  }
  // A person's click on the middle of `a`.
  void click(const Accessible& a) const {
    xdotool({"mousemove", "--sync", std::to_string(a.cx()), std::to_string(a.cy())});
    xdotool({"click", "1"});
  }
  void type(const std::string& text) const { xdotool({"type", "--delay", "40", text}); }
  void key(const std::string& keys) const { xdotool({"key", "--delay", "40", keys}); }

  // Visible top-level windows titled exactly `title`.
  std::vector<std::string> windows(const std::string& title) const {
    auto r = run({"xdotool", "search", "--onlyvisible", "--name", "^" + std::regex_replace(title, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "$"});
    std::vector<std::string> ids;
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ids.push_back(line);
    return ids;
  }

  // Everything a screen reader finds in the windows of process `pid`.
  std::vector<Accessible> accessibles(int pid) const {
    const std::string script = std::string(HW_TEST_SOURCE_ROOT) + "/tests/cloud_server/e2e/atspi_tree.py";
    auto r = run({PYTHON, script, std::to_string(pid)}, 60s);
    std::vector<Accessible> out;
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      try {
        const Json j = hw::json::parse(line);
        out.push_back({j.value("role", std::string()), j.value("name", std::string()), j.value("showing", false),
                       j.value("x", 0), j.value("y", 0), j.value("w", 0), j.value("h", 0)});
      } catch (const std::exception&) {
      }
    }
    return out;
  }
  // The first showing object of process `pid` whose role contains `role` and whose name matches
  // `name`, once one is there (none after `limit`).
  std::optional<Accessible> find(int pid, const std::string& role, const std::regex& name,
                                 std::chrono::milliseconds limit = 60s) const {
    std::optional<Accessible> found;
    wait_until(
        [&] {
          for (const auto& a : accessibles(pid))
            if (a.showing && a.w > 0 && a.h > 0 && a.role.find(role) != std::string::npos &&
                std::regex_match(a.name, name)) {
              found = a;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::optional<Accessible> find(int pid, const std::string& role, const std::string& name,
                                 std::chrono::milliseconds limit = 60s) const {
    return find(pid, role, std::regex(std::regex_replace(name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")), limit);
  }
  // The showing object of process `pid` whose role contains `role` and that sits on the same row
  // as the label reading `label`: the field a person finds by its label (a screen reader may not
  // name it).
  std::optional<Accessible> find_beside(int pid, const std::string& role, const std::string& label,
                                        std::chrono::milliseconds limit = 60s) const {
    std::optional<Accessible> found;
    wait_until(
        [&] {
          const auto all = accessibles(pid);
          for (const auto& l : all) {
            if (!l.showing || l.role != "label" || l.name != label) continue;
            for (const auto& a : all)
              if (a.showing && a.w > 0 && a.h > 0 && a.role.find(role) != std::string::npos && a.y <= l.cy() &&
                  l.cy() < a.y + a.h) {
                found = a;
                return true;
              }
          }
          return false;
        },
        limit);
    return found;
  }
  // A listing of what the screen reader finds, for a failure's message.
  std::string describe(int pid) const {
    std::string out;
    for (const auto& a : accessibles(pid))
      out += a.role + " \"" + a.name + "\"" + (a.showing ? "" : " (hidden)") + " " + std::to_string(a.x) + "," +
             std::to_string(a.y) + " " + std::to_string(a.w) + "x" + std::to_string(a.h) + "\n";
    return out;
  }

  // The whole screen as a PNG; false when it could not be taken.
  bool screenshot(const fs::path& png) const { return run({"import", "-window", "root", png.string()}).ok(); }

 private:
  void start_bus() {
    const fs::path address_file = dir_ / "bus.address";
    // dbus-daemon writes its address to the file descriptor given; a shell-free way is a file.
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{find_program("dbus-daemon"), "--config-file=/usr/share/dbus-1/session.conf",
                                 "--nofork", "--print-address=1"},
        address_file, environment());
    std::string address;
    if (!wait_until(
            [&] {
              std::error_code ec;
              if (!fs::exists(address_file, ec)) return false;
              address = hw::test::read_text(address_file);
              return address.find('\n') != std::string::npos;
            },
            30s))
      throw std::runtime_error("dbus-daemon did not start: " + address);
    env_["DBUS_SESSION_BUS_ADDRESS"] = address.substr(0, address.find('\n'));
  }
  bool bus_has(const std::string& name) const {
    auto r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return r.ok() && r.out.find("boolean true") != std::string::npos;
  }

  fs::path dir_;
  hw::test::PrivateXServer x_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> bus_, wm_, a11y_;
};

}  // namespace hw::cloud_server::test
