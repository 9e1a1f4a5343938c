#pragma once
// A real EWMH window manager (openbox) on the test's X server, started and ended by its PID: it
// is what sets _NET_ACTIVE_WINDOW on the root window, which the X11 foreground probe reads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QStandardPaths>

#include <chrono>
#include <string>

#include "foundation/process.h"
#include "foundation/text.h"
#include "gui_support.h"

namespace hw::test {

inline std::string tool_output(const proc::Argv& argv) {
  return text::trim(proc::system_runner().run(argv, proc::with_timeout(std::chrono::seconds(10))).out);
}

// The id of the active window as the probe sees it ("0x..."), or empty.
inline std::string active_window() {
  std::string out = tool_output({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
  auto hash = out.rfind('#');
  return hash == std::string::npos ? "" : text::trim(out.substr(hash + 1));
}

class WindowManager {
 public:
  // Whether this machine can run one (an X display, openbox and xprop).
  static bool available() {
    return QGuiApplication::platformName() == "xcb" && !QStandardPaths::findExecutable("openbox").isEmpty() &&
           !QStandardPaths::findExecutable("xprop").isEmpty();
  }
  WindowManager() {
    if (!available()) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // It is there once it has published its check window.
    running_ = pid_ > 0 && wait_until([] {
                 return tool_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find('#') != std::string::npos;
               }, 10000);
  }
  ~WindowManager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace hw::test
