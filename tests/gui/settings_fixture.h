#pragma once
// What the Settings tab and update-check tests share: a private Xvfb display and one QApplication
// on it, the translation tables of the source tree with the user's prefs in a temporary folder,
// and a driver that answers the modal dialogs the code under test opens, one after another,
// recording what each of them showed.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/i18n.h"
#include "support/temp_dir.h"

extern char** environ;

namespace hw::test {

// Starts Xvfb on a display it picks itself (-displayfd) unless the test already runs on one,
// and stops it, by its own PID, when the program ends.
inline void ensure_display() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* existing = std::getenv("DISPLAY");
  if (existing && *existing) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  const std::string fd_arg = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_arg, "-nolisten", "tcp", "-screen", "0", "1280x900x24"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  static pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  std::atexit([] {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  });
}

// The one application object of the test program, on the X display (never "offscreen": modal
// loops and focus behave as on a desktop).
inline QApplication* gui_app() {
  static QApplication* app = [] {
    ensure_display();
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The fakes listen on loopback; a proxy from the environment must not stand in between.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    static int argc = 1;
    static char name[] = "hw_gui_settings_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);  // lives as long as the program
  }();
  return app;
}

// The source tree's translation tables, English active, the user's prefs.json in `prefs_dir`.
inline void use_test_catalog(const std::filesystem::path& prefs_dir) {
  i18n::Sources s;
  s.strings_dir = std::filesystem::path(HW_TEST_SOURCE_ROOT) / "data" / "shared" / "i18n" / "strings";
  s.user_prefs = [prefs_dir] { return prefs_dir / "prefs.json"; };
  s.install_prefs = prefs_dir / "no-such-install" / "prefs.json";
  s.system_locale = [] { return std::string("en_US.UTF-8"); };
  i18n::_reset_for_tests(s);
}

inline QString tq(const char* key) { return QString::fromStdString(i18n::t(key)); }

// One modal window the code under test showed.
struct SeenModal {
  std::string kind;   // "box", "input" or "other"
  QString title;
  QString text;       // a box's text, an input dialog's label
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString object_name;
  bool masked = false;  // an input dialog with password echo
};

// Answers modal windows in order of appearance. Each new modal widget is recorded and handed to
// the next handler; a modal with no handler left is recorded and rejected, so that a test never
// hangs on a box it did not expect (the recorded list then shows the surprise).
class ModalDriver {
 public:
  using Handler = std::function<void(QWidget*)>;

  ModalDriver() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }

  ModalDriver& then(Handler h) {
    handlers_.push_back(std::move(h));
    return *this;
  }

  // Handlers.
  static Handler type(const QString& text) {
    return [text](QWidget* w) {
      auto* d = qobject_cast<QInputDialog*>(w);
      ASSERT_NE(d, nullptr) << "expected an input dialog";
      d->setTextValue(text);
      d->accept();
    };
  }
  static Handler cancel() {
    return [](QWidget* w) {
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    };
  }
  static Handler press(QMessageBox::StandardButton b) {
    return [b](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_NE(box, nullptr) << "expected a message box";
      QAbstractButton* button = box->button(b);
      ASSERT_NE(button, nullptr) << "the box has no such button";
      button->click();
    };
  }
  static Handler ok() { return press(QMessageBox::Ok); }

  const std::vector<SeenModal>& seen() const { return seen_; }
  bool all_used() const { return handlers_.empty(); }
  // Runs the event loop until `pred` holds or `guard_ms` passes; returns whether it held.
  static bool wait_for(const std::function<bool()>& pred, int guard_ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
    QTimer wake;  // so that waiting for more events never outlasts the guard by much
    wake.start(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
  }

 private:
  void poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible() || w->property("hw_test_seen").toBool()) return;
    w->setProperty("hw_test_seen", true);
    SeenModal m;
    m.title = w->windowTitle();
    m.object_name = w->objectName();
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      m.kind = "box";
      m.text = box->text();
      m.icon = box->icon();
    } else if (auto* in = qobject_cast<QInputDialog*>(w)) {
      m.kind = "input";
      m.text = in->labelText();
      m.masked = in->textEchoMode() == QLineEdit::Password;
    } else {
      m.kind = "other";
    }
    seen_.push_back(m);
    if (handlers_.empty()) {
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
      return;
    }
    Handler h = std::move(handlers_.front());
    handlers_.pop_front();
    // Answered from the event loop, not from inside this poll, like a person's click.
    QPointer<QWidget> target = w;
    QTimer::singleShot(0, [h, target] {
      if (target) h(target);
    });
  }

  QTimer timer_;
  std::deque<Handler> handlers_;
  std::vector<SeenModal> seen_;
};

}  // namespace hw::test
