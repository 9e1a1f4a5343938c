// `hourwarden gui` as a person starts it: the installed binary in a temporary installation, HOME
// and XDG folders of its own, fake-bin as the whole PATH, the test's X server with a real tray
// host (trayer), and a real control server on a free loopback port standing in for the service.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QThread>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/client.h"
#include "control/control_env.h"
#include "control/server.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/paths.h"
#include "support/install_fixture.h"

namespace hw::gui {
namespace {

namespace fs = std::filesystem;
using Json = hw::json::Json;

bool wait_for(const std::function<bool()>& done, int ms = 15000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QThread::msleep(50);
  return done();
}

QString run_tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(15000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Visible top-level windows whose title is exactly `title`.
QStringList visible_windows(const QString& title) {
  return run_tool("xdotool", {"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"})
      .split('\n', Qt::SkipEmptyParts);
}

// Icons embedded in trayer: named windows of a real size inside its windows.
int tray_children() {
  static const QRegularExpression child(R"(^\s+0x[0-9a-f]+ "[^"]*":.*\s(\d+)x(\d+)\+)", QRegularExpression::MultilineOption);
  int total = 0;
  for (const QString& id : run_tool("xdotool", {"search", "--class", "trayer"}).split('\n', Qt::SkipEmptyParts)) {
    QString tree = run_tool("xwininfo", {"-id", id, "-tree"});
    for (auto it = child.globalMatch(tree); it.hasNext();) {
      auto m = it.next();
      if (m.captured(1).toInt() >= 8 && m.captured(2).toInt() >= 8) ++total;
    }
  }
  return total;
}

// Position of a top-level window in the X server's stacking order (higher is nearer the front).
int stacking_index(const QString& id) {
  bool ok = false;
  unsigned long want = id.toULong(&ok);
  // xwininfo lists the root's children from the front-most to the back-most.
  std::vector<unsigned long> ids;
  for (const QString& line : run_tool("xwininfo", {"-root", "-children"}).split('\n')) {
    QString t = line.trimmed();
    if (t.startsWith("0x")) ids.push_back(t.section(' ', 0, 0).toULong(&ok, 16));
  }
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == want) return static_cast<int>(ids.size() - i);
  return -1;
}

class TrayHostProcess {
 public:
  TrayHostProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "160",
               "--height", "32", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TrayHostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

class TrayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb" || QStandardPaths::findExecutable("xdotool").isEmpty() ||
        QStandardPaths::findExecutable("trayer").isEmpty())
      GTEST_SKIP() << "needs X11, xdotool and trayer";
    test::use_test_constants();
    inst_ = std::make_unique<test::Installation>();
    paths::set_base_dir_for_tests(inst_->dir());
    control::ControlServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    server_ = std::make_unique<control::ControlServer>([] {}, [](const std::string&) {}, o);
    server_->start();
    ASSERT_TRUE(server_->running());
    port_ = server_->port();
    host_ = std::make_unique<TrayHostProcess>();
    ASSERT_TRUE(wait_for([] { return !run_tool("xdotool", {"search", "--class", "trayer"}).isEmpty(); }));
    i18n::set_lang("en");
  }
  void TearDown() override {
    for (auto& p : trays_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();  // by its own PID
        p->waitForFinished(5000);
      }
    }
    trays_.clear();
    host_.reset();
    server_.reset();
    inst_.reset();
  }

  QProcess* launch() {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env;
    for (const auto& [k, v] : inst_->base_env()) env.insert(QString::fromStdString(k), QString::fromStdString(v));
    env.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
    env.insert("HOURWARDEN_CONTROL_PORT", QString::number(port_));
    env.insert("LANG", "en_US.UTF-8");
    p->setProcessEnvironment(env);
    p->setProgram(QString::fromStdString(inst_->exe().string()));
    p->setArguments({"gui"});
    p->start();
    EXPECT_TRUE(p->waitForStarted(10000));
    trays_.push_back(std::move(p));
    return trays_.back().get();
  }

  Json send(const std::string& action, const std::string& pw = "", Json payload = Json::object()) {
    return control::send_command(action, pw, payload, 15.0, server_->port());
  }
  Json config_file() const {
    fs::path p = inst_->dir() / "config.json";
    return fs::exists(p) ? Json::parse(test::read_text(p)) : Json::object();
  }
  fs::path pid_file() const { return inst_->data_home() / "hourwarden" / "gui.pid"; }

  std::unique_ptr<test::Installation> inst_;
  std::unique_ptr<control::ControlServer> server_;
  int port_ = 0;
  std::unique_ptr<TrayHostProcess> host_;
  std::vector<std::unique_ptr<QProcess>> trays_;
};

TEST_F(TrayProcessTest, AFreshInstallAsksForSetupFirstAndCancellingStartsNothing) {
  const QString setup_title = QString::fromStdString(i18n::t("setup_title"));
  const QString window_title = QString::fromStdString(i18n::t("window_title"));
  int icons_before = tray_children();
  QProcess* tray = launch();
  ASSERT_TRUE(wait_for([&] { return !visible_windows(setup_title).isEmpty(); }))
      << "no setup dialog: " << tray->readAllStandardOutput().toStdString();
  // Before any window or tray icon exists.
  EXPECT_TRUE(visible_windows(window_title).isEmpty());
  EXPECT_EQ(tray_children(), icons_before);

  // A second launch meanwhile ends at once; the dialog stays.
  QProcess* second = launch();
  EXPECT_TRUE(second->waitForFinished(15000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(visible_windows(setup_title).size(), 1);

  // Cancel: the process ends with 0, and nothing was started.
  QString id = visible_windows(setup_title).first();
  run_tool("xdotool", {"windowfocus", "--sync", id});
  run_tool("xdotool", {"key", "Escape"});
  ASSERT_TRUE(tray->waitForFinished(15000));
  EXPECT_EQ(tray->exitCode(), 0);
  EXPECT_FALSE(config_file().value(config::ENFORCEMENT_STARTED, false));
  EXPECT_FALSE(fs::exists(inst_->dir() / "auth.json"));
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(TrayProcessTest, AfterSetupTheTrayRunsOnceAndASecondLaunchBringsItForward) {
  ASSERT_EQ(send("set_password", "", {{"new_password", "pw"}}), (Json{{"ok", true}}));
  ASSERT_EQ(send("start_enforcement", "pw"), (Json{{"ok", true}}));
  const QString window_title = QString::fromStdString(i18n::t("window_title"));
  int icons_before = tray_children();

  QProcess* first = launch();
  ASSERT_TRUE(wait_for([&] { return visible_windows(window_title).size() == 1; }))
      << first->readAllStandardOutput().toStdString();
  EXPECT_TRUE(wait_for([&] { return tray_children() == icons_before + 1; })) << "the tray icon is not embedded";
  ASSERT_TRUE(wait_for([&] { return fs::exists(pid_file()); }));
  EXPECT_EQ(test::read_text(pid_file()), std::to_string(first->processId()));

  // Another window over it: the X server stacks it on top (there is no window manager here).
  QProcess cover;
  cover.start("xmessage", {"-geometry", "900x700+0+0", "cover"});
  ASSERT_TRUE(wait_for([&] { return !visible_windows("xmessage").isEmpty(); }));
  QString ours = visible_windows(window_title).first(), theirs = visible_windows("xmessage").first();
  ASSERT_LT(stacking_index(ours), stacking_index(theirs));

  // A second launch: the first window comes to the front, the second process ends with 0 and
  // adds no tray icon.
  QProcess* second = launch();
  ASSERT_TRUE(second->waitForFinished(15000));
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_TRUE(wait_for([&] { return stacking_index(ours) > stacking_index(theirs); }))
      << "the running tray's window was not raised";
  EXPECT_EQ(visible_windows(window_title).size(), 1);
  EXPECT_EQ(tray_children(), icons_before + 1);
  EXPECT_EQ(first->state(), QProcess::Running);
  cover.kill();
  cover.waitForFinished(5000);

  // A crash leaves the socket file behind; the next start is not blocked by it.
  ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
  ASSERT_TRUE(first->waitForFinished(10000));
  ASSERT_TRUE(wait_for([&] { return visible_windows(window_title).isEmpty(); }));
  QProcess* third = launch();
  EXPECT_TRUE(wait_for([&] { return visible_windows(window_title).size() == 1; }))
      << third->readAllStandardOutput().toStdString();
  EXPECT_EQ(third->state(), QProcess::Running);
  EXPECT_TRUE(wait_for([&] { return test::read_text(pid_file()) == std::to_string(third->processId()); }));
}

TEST_F(TrayProcessTest, WithTheServiceUnreachableTheWindowOpensWithoutSetup) {
  const QString setup_title = QString::fromStdString(i18n::t("setup_title"));
  const QString window_title = QString::fromStdString(i18n::t("window_title"));
  server_.reset();  // a fresh install whose service does not answer: its port is closed
  QProcess* tray = launch();
  ASSERT_TRUE(wait_for([&] { return visible_windows(window_title).size() == 1; }))
      << "state " << tray->state() << " out: " << tray->readAllStandardOutput().toStdString()
      << " err: " << tray->readAllStandardError().toStdString();
  EXPECT_TRUE(visible_windows(setup_title).isEmpty());
  EXPECT_EQ(tray->state(), QProcess::Running);
}

}  // namespace
}  // namespace hw::gui
