// The GUI tests' entry: a private home, a private X server when none is given, then one
// QApplication for every test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace {

pid_t g_xvfb = -1;

void stop_xvfb() {
  if (g_xvfb > 0) {
    ::kill(g_xvfb, SIGTERM);
    ::waitpid(g_xvfb, nullptr, 0);
    g_xvfb = -1;
  }
}

// Starts Xvfb on a display number it picks itself (-displayfd) and exports DISPLAY.
bool start_xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  g_xvfb = ::fork();
  if (g_xvfb < 0) return false;
  if (g_xvfb == 0) {
    ::close(fds[0]);
    // A test program that crashes must not leave its X server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    stop_xvfb();
    return false;
  }
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  // The tray writes the user's language choice and its stores under the home directory.
  hw::test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool want_x = !platform || std::string(platform) == "xcb";
  if (want_x && !std::getenv("DISPLAY")) {
    if (!start_xvfb()) {
      std::fprintf(stderr, "cannot start Xvfb\n");
      return 1;
    }
  }
  int result = 1;
  {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    result = RUN_ALL_TESTS();
  }
  stop_xvfb();
  return result;
}
