// The Linux probes: xprop output and /proc read through recorded outputs and a fake /proc, the X11
// probe against a real window on the test's own X server under a real window manager (openbox),
// and the GNOME probes against a private session bus on which the test plays GNOME Shell's
// extension and Mutter's idle monitor.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process.h"
#include "foundation/text.h"
#include "gui_support.h"
#include "sampler_private_bus.h"
#include "sampler_window_manager.h"
#include "sampler/probes_linux.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::sampler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeRunner;

using Env = std::map<std::string, std::string>;

LinuxProbeOptions options(proc::Runner& runner, const Env& env, BusCall bus = nullptr, fs::path proc_root = "/proc") {
  LinuxProbeOptions o;
  o.runner = &runner;
  o.getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  o.bus = bus ? std::move(bus) : BusCall([](auto&&...) { return std::optional<QVariantList>(); });
  o.proc_root = std::move(proc_root);
  // No X server to connect to: the commands answer, as where no connection can be made.
  o.x11 = [](const std::string&) { return std::unique_ptr<X11Display>(); };
  return o;
}

const Env X11{{"DISPLAY", ":5"}};
const Env GNOME_WAYLAND{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}};
const Env GNOME_X11{{"XDG_CURRENT_DESKTOP", "GNOME"}, {"WAYLAND_DISPLAY", ""}};
const Env KDE_WAYLAND{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}};

// A /proc with one process whose executable can be read (123), one whose cannot (456: another
// user's), and nothing else.
class FakeProc {
 public:
  FakeProc() {
    fs::create_directories(dir / "123");
    fs::create_symlink("/usr/lib/thunderbird/thunderbird", dir / "123" / "exe");
    fs::create_directories(dir / "456");
    test::write_text(dir / "456" / "comm", "secretd\n");
  }
  fs::path root() const { return dir.path(); }
  test::TempDir dir;
};

TEST(LinuxAppForPid, ExecutableLinkFirstThenTheShortName) {
  FakeProc proc;
  FakeRunner runner;
  LinuxProbes probes(options(runner, X11, nullptr, proc.root()));
  const std::pair<long long, Foreground> cases[] = {
      {123, {"thunderbird", "/usr/lib/thunderbird/thunderbird", ""}},
      {456, {"secretd", "", ""}},
      {789, {}},
      {0, {}},
      {-1, {}},
  };
  for (const auto& [pid, fg] : cases) EXPECT_EQ(probes._app_for_pid(pid), fg) << pid;
}

TEST(LinuxX11, ActiveWindowTitleAndPidFromXprop) {
  struct Case {
    const char* what;
    proc::RunResult root;
    std::string props;
    Foreground expected;
    bool asks_window;
  };
  const std::string root_ok = "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x3a00007\n";
  const Case cases[] = {
      {"a quoted title and a readable process", FakeRunner::ok(root_ok),
       "WM_NAME(UTF8_STRING) = \"Inbox - Mail\"\n_NET_WM_PID(CARDINAL) = 123\n",
       {"thunderbird", "/usr/lib/thunderbird/thunderbird", "Inbox - Mail"}, true},
      {"another user's process", FakeRunner::ok(root_ok), "_NET_WM_PID(CARDINAL) = 456\nWM_NAME(STRING) = \"top\"\n",
       {"secretd", "", "top"}, true},
      {"a window without a pid", FakeRunner::ok(root_ok), "WM_NAME(STRING) = \"xterm\"\n_NET_WM_PID:  not found.\n",
       {"", "", "xterm"}, true},
      {"a window without a name", FakeRunner::ok(root_ok), "WM_NAME:  not found.\n_NET_WM_PID(CARDINAL) = 123\n",
       {"thunderbird", "/usr/lib/thunderbird/thunderbird", ""}, true},
      {"no pid: the class names it", FakeRunner::ok(root_ok),
       "WM_NAME(STRING) = \"bash\"\n_NET_WM_PID:  not found.\nWM_CLASS(STRING) = \"xterm\", \"XTerm\"\n",
       {"XTerm", "", "bash"}, true},
      {"a pid beats the class", FakeRunner::ok(root_ok),
       "_NET_WM_PID(CARDINAL) = 123\nWM_CLASS(STRING) = \"mail\", \"Thunderbird\"\n",
       {"thunderbird", "/usr/lib/thunderbird/thunderbird", ""}, true},
      {"a vanished process: the class", FakeRunner::ok(root_ok),
       "_NET_WM_PID(CARDINAL) = 789\nWM_CLASS(STRING) = \"a\\\"b\", \"Odd \\\"Class\\\"\"\n",
       {"Odd \"Class\"", "", ""}, true},
      {"only an instance name", FakeRunner::ok(root_ok), "WM_CLASS(STRING) = \"xterm\"\n", {}, true},
      {"no active window", FakeRunner::ok("_NET_ACTIVE_WINDOW(WINDOW): window id # 0x0\n"), "", {}, false},
      {"no window manager", FakeRunner::ok("_NET_ACTIVE_WINDOW:  not found.\n"), "", {}, false},
      {"an empty id", FakeRunner::ok("_NET_ACTIVE_WINDOW(WINDOW): window id # \n"), "", {}, false},
      {"xprop missing", FakeRunner::not_found(), "", {}, false},
  };
  FakeProc proc;
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.on({"xprop", "-root"}, c.root);
    runner.on({"xprop", "-id"}, FakeRunner::ok(c.props));
    LinuxProbes probes(options(runner, X11, nullptr, proc.root()));
    EXPECT_EQ(probes.foreground(), c.expected) << c.what;
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), c.asks_window ? 2u : 1u) << c.what;
    EXPECT_EQ(calls[0].argv, (proc::Argv{"xprop", "-root", "_NET_ACTIVE_WINDOW"}));
    for (const auto& call : calls) EXPECT_EQ(call.opts.timeout, std::chrono::milliseconds(1s));
    if (c.asks_window)
      EXPECT_EQ(calls[1].argv, (proc::Argv{"xprop", "-id", "0x3a00007", "WM_NAME", "_NET_WM_PID", "WM_CLASS"}));
    EXPECT_EQ(probes.unavailable_reason(), "");
  }
}

TEST(LinuxIdle, XprintidleWhenNoIdleMonitorAnswers) {
  const std::pair<proc::RunResult, double> cases[] = {
      {FakeRunner::ok("2500\n"), 2.5},
      {FakeRunner::ok(""), 0.0},
      {FakeRunner::ok("soon"), 0.0},
      {FakeRunner::not_found(), 0.0},
  };
  for (const auto& [result, seconds] : cases) {
    FakeRunner runner;
    runner.on({"xprintidle"}, result);
    LinuxProbes probes(options(runner, X11));
    EXPECT_DOUBLE_EQ(probes.idle_seconds(), seconds) << result.out;
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].argv, (proc::Argv{"xprintidle"}));
    EXPECT_EQ(runner.calls()[0].opts.timeout, std::chrono::milliseconds(1s));
  }
}

TEST(LinuxWayland, OtherDesktopsAnswerEmptyAndSayWhyOnce) {
  FakeRunner runner;
  test::LogCapture log;
  LinuxProbes probes(options(runner, KDE_WAYLAND));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(probes.foreground(), Foreground{});
  EXPECT_EQ(probes.unavailable_reason(), "wayland_unsupported");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"app sampling unavailable: wayland_unsupported"}));
  EXPECT_TRUE(runner.calls().empty());  // no xprop under Wayland
}

TEST(LinuxGnomeExtension, EnabledOnlyOnGnomeUnderWayland) {
  const std::pair<Env, bool> cases[] = {{GNOME_WAYLAND, true}, {GNOME_X11, false}, {KDE_WAYLAND, false}, {X11, false}};
  for (const auto& [env, enabled] : cases) {
    FakeRunner runner;
    runner.on({"gnome-extensions"}, FakeRunner::fail(2, "Extension does not exist"));
    LinuxProbes(options(runner, env)).enable_gnome_extension();
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), enabled ? 1u : 0u);
    if (enabled) {
      EXPECT_EQ(calls[0].argv, (proc::Argv{"gnome-extensions", "enable", "focus@hourwarden.org"}));
      EXPECT_EQ(calls[0].opts.timeout, std::chrono::milliseconds(5s));
    }
  }
}

// The test's side of the bus runs on a thread of its own: the probe blocks the GUI thread while it
// waits for the answer.
using test::FakeBusObject;
using test::PrivateBus;

class GnomeBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "needs dbus-daemon";
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus_->ok());
    worker_.start();
    shell_ = new FakeBusObject(GNOME_EXTENSION_INTERFACE, GNOME_EXTENSION_METHOD);
    idle_ = new FakeBusObject(MUTTER_IDLE_INTERFACE, MUTTER_IDLE_METHOD);
    shell_->moveToThread(&worker_);
    idle_->moveToThread(&worker_);
    service_ = bus_->connect("hw-test-service");
    ASSERT_TRUE(service_.isConnected());
    client_ = bus_->connect("hw-test-client");
    ASSERT_TRUE(client_.isConnected());
  }
  void TearDown() override {
    if (!bus_) return;
    service_.unregisterObject(GNOME_EXTENSION_PATH);
    service_.unregisterObject(MUTTER_IDLE_PATH);
    bus_.reset();
    worker_.quit();
    worker_.wait();
    delete shell_;
    delete idle_;
  }
  // Owns the shell's name and publishes the extension's object.
  void publish_extension() {
    ASSERT_TRUE(service_.registerService(GNOME_SHELL_SERVICE));
    ASSERT_TRUE(service_.registerVirtualObject(GNOME_EXTENSION_PATH, shell_));
  }
  void withdraw_extension() {
    service_.unregisterObject(GNOME_EXTENSION_PATH);
    service_.unregisterService(GNOME_SHELL_SERVICE);
  }
  void publish_idle_monitor() {
    ASSERT_TRUE(service_.registerService(MUTTER_IDLE_SERVICE));
    ASSERT_TRUE(service_.registerVirtualObject(MUTTER_IDLE_PATH, idle_));
  }
  LinuxProbeOptions opts(proc::Runner& runner, const Env& env, fs::path proc_root = "/proc") {
    return options(runner, env, _dbus_call_on(client_), std::move(proc_root));
  }

  std::unique_ptr<PrivateBus> bus_;
  QThread worker_;
  FakeBusObject* shell_ = nullptr;
  FakeBusObject* idle_ = nullptr;
  QDBusConnection service_{QString()};
  QDBusConnection client_{QString()};
};

TEST_F(GnomeBusTest, WithoutTheExtensionTheReasonIsLoggedOnceAndClearsWhenItAnswers) {
  FakeRunner runner;
  FakeProc proc;
  test::LogCapture log;
  LinuxProbes probes(opts(runner, GNOME_WAYLAND, proc.root()));
  EXPECT_EQ(probes.unavailable_reason(), "");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probes.foreground(), Foreground{});
  EXPECT_EQ(probes.unavailable_reason(), "gnome_extension_inactive");

  // The name owned but the call failing is the same as no extension.
  publish_extension();
  shell_->set(std::nullopt);
  EXPECT_EQ(probes.foreground(), Foreground{});
  EXPECT_EQ(shell_->calls(), 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"app sampling unavailable: gnome_extension_inactive"}));

  shell_->set([] { return QVariantList{QString("org.mozilla.Thunderbird"), QString("Inbox - Mail"), 123u}; });
  EXPECT_EQ(probes.foreground(), (Foreground{"thunderbird", "/usr/lib/thunderbird/thunderbird", "Inbox - Mail"}));
  EXPECT_EQ(probes.unavailable_reason(), "");

  // Gone again (the shell restarted without it): said once more.
  withdraw_extension();
  EXPECT_EQ(probes.foreground(), Foreground{});
  EXPECT_EQ(probes.foreground(), Foreground{});
  EXPECT_EQ(log.count("app sampling unavailable: gnome_extension_inactive"), 2);
  EXPECT_TRUE(runner.calls().empty());  // neither xprop nor anything else is run under Wayland
}

TEST_F(GnomeBusTest, TheExtensionsAnswerNamesTheApplicationByItsProcess) {
  publish_extension();
  FakeProc proc;
  FakeRunner runner;
  LinuxProbes probes(opts(runner, GNOME_WAYLAND, proc.root()));
  struct Case {
    const char* what;
    QVariantList reply;
    Foreground expected;
    std::string reason;
  };
  const Case cases[] = {
      {"a 32-bit pid", {QString("org.mozilla.Thunderbird"), QString("Inbox"), 123u},
       {"thunderbird", "/usr/lib/thunderbird/thunderbird", "Inbox"}, ""},
      {"a signed pid", {QString("x"), QString("Inbox"), qint32(123)}, {"thunderbird", "/usr/lib/thunderbird/thunderbird", "Inbox"}, ""},
      {"a 64-bit pid", {QString("x"), QString("Inbox"), quint64(123)}, {"thunderbird", "/usr/lib/thunderbird/thunderbird", "Inbox"}, ""},
      {"another user's process", {QString("com.example.Secret"), QString("s"), 456u}, {"secretd", "", "s"}, ""},
      {"no pid: the application id", {QString("org.gnome.Nautilus"), QString("Home"), 0u}, {"org.gnome.Nautilus", "", "Home"}, ""},
      {"a vanished process", {QString("org.gnome.Nautilus"), QString(""), 789u}, {"org.gnome.Nautilus", "", ""}, ""},
      {"a pid that is not a number", {QString("org.gnome.Nautilus"), QString("Home"), QString("123")},
       {"org.gnome.Nautilus", "", "Home"}, ""},
      {"a title with quotes and non-ASCII", {QString("a"), QString::fromUtf8("\"Zoë\" \\ ok"), 123u},
       {"thunderbird", "/usr/lib/thunderbird/thunderbird", "\"Zo\xC3\xAB\" \\ ok"}, ""},
      {"two values", {QString("a"), QString("b")}, {}, "gnome_extension_inactive"},
      {"four values", {QString("a"), QString("b"), 1u, 2u}, {}, "gnome_extension_inactive"},
  };
  for (const Case& c : cases) {
    QVariantList reply = c.reply;
    shell_->set([reply] { return reply; });
    EXPECT_EQ(probes.foreground(), c.expected) << c.what;
    EXPECT_EQ(probes.unavailable_reason(), c.reason) << c.what;
  }
}

TEST_F(GnomeBusTest, IdleTimeComesFromTheIdleMonitorWithoutRunningXprintidle) {
  publish_idle_monitor();
  FakeRunner runner;
  runner.on({"xprintidle"}, FakeRunner::ok("99000"));
  LinuxProbes probes(opts(runner, GNOME_X11));
  idle_->set([] { return QVariantList{quint64(4321)}; });
  EXPECT_DOUBLE_EQ(probes.idle_seconds(), 4.321);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(idle_->calls(), 1);

  // A value that is not a number, or an error: the next source answers.
  idle_->set([] { return QVariantList{QString("4321")}; });
  EXPECT_DOUBLE_EQ(probes.idle_seconds(), 99.0);
  idle_->set(std::nullopt);
  EXPECT_DOUBLE_EQ(probes.idle_seconds(), 99.0);
  EXPECT_EQ(runner.calls().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The X11 probe on the test's X server with openbox managing the windows, against a real window
// of this process: asked over the probe's own X connection, with no program started.

class RecordingRunner : public proc::Runner {
 public:
  proc::RunResult run(const proc::Argv& argv, const proc::RunOptions& opts) override {
    {
      std::lock_guard lock(m_);
      argvs.push_back(argv);
    }
    return proc::system_runner().run(argv, opts);
  }
  std::shared_ptr<proc::Child> spawn(const proc::Argv& argv, const std::optional<proc::Env>& env,
                                     std::string& error) override {
    return proc::system_runner().spawn(argv, env, error);
  }
  std::mutex m_;
  std::vector<proc::Argv> argvs;
};

using test::active_window;
using test::tool_output;

class X11ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wm_ = new test::WindowManager; }
  static void TearDownTestSuite() {
    delete wm_;
    wm_ = nullptr;
  }
  void SetUp() override {
    if (!wm_->running()) GTEST_SKIP() << "needs X11, openbox and xprop";
  }
  // Shows a window, gives it the focus, and waits until the window manager names it active.
  std::unique_ptr<QWidget> focused_window(const QString& title) {
    auto w = std::make_unique<QWidget>();
    w->setWindowTitle(title);
    w->resize(300, 200);
    w->show();
    const std::string id = fmt_id(w->winId());
    // Openbox may treat an application's own activation request as focus stealing (its user time
    // is old on a loaded machine); a pager's request, which xdotool sends, is always honoured.
    const bool pager = !QStandardPaths::findExecutable("xdotool").isEmpty();
    test::wait_until([&] {
      w->activateWindow();
      w->raise();
      if (active_window() == id) return true;
      if (pager) test::tool_output({"xdotool", "windowactivate", id});
      return active_window() == id;
    }, 10000);
    return w;
  }
  // The probes on this test's X server, through their own connection to it.
  static LinuxProbeOptions on_test_display(proc::Runner& runner) {
    LinuxProbeOptions o = options(runner, {{"DISPLAY", qEnvironmentVariable("DISPLAY").toStdString()}});
    o.x11 = nullptr;
    return o;
  }
  static std::string fmt_id(WId id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(id));
    return buf;
  }
  static test::WindowManager* wm_;
};
test::WindowManager* X11ProbeTest::wm_ = nullptr;

TEST_F(X11ProbeTest, TheFocusedWindowOfThisProcessIsSeenWithItsTitleAndExecutable) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  RecordingRunner runner;
  LinuxProbes probes(on_test_display(runner));

  auto first = focused_window("Quarterly report - Editor");
  ASSERT_EQ(active_window(), fmt_id(first->winId()));
  EXPECT_EQ(probes.foreground(), (Foreground{self.filename().string(), self.string(), "Quarterly report - Editor"}));

  // The focus moves: so does the answer.
  auto second = focused_window("(2) Chat");
  ASSERT_EQ(active_window(), fmt_id(second->winId()));
  EXPECT_EQ(probes.foreground().title, "(2) Chat");
  EXPECT_TRUE(runner.argvs.empty());  // no xprop: the X server was asked directly
  EXPECT_EQ(probes.unavailable_reason(), "");
}

TEST_F(X11ProbeTest, IdleTimeComesFromTheServerWhenNoIdleMonitorAnswers) {
  if (QStandardPaths::findExecutable("xprintidle").isEmpty()) GTEST_SKIP() << "needs xprintidle";
  RecordingRunner runner;
  LinuxProbes probes(on_test_display(runner));
  // Nobody touches this X server's input: the probe's answer lies between two readings of
  // xprintidle taken around it.
  const double before = std::stod(tool_output({"xprintidle"})) / 1000.0;
  const double idle = probes.idle_seconds();
  const double after = std::stod(tool_output({"xprintidle"})) / 1000.0;
  EXPECT_GE(idle, before);
  EXPECT_LE(idle, after);
  EXPECT_GT(idle, 0.0);
  EXPECT_TRUE(runner.argvs.empty());  // xprintidle only where no connection can be made
}

}  // namespace
}  // namespace hw::sampler
