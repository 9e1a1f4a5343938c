// The X11 probe asking the X server itself: the decoding of text properties, the keeping and
// replacing of its one connection (with a scripted display), and against real X servers the test
// starts and ends: windows with and without a process under openbox, a server without a window
// manager, a server that restarts, and a display where no server answers.
#include <gtest/gtest.h>

#include <QStandardPaths>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "gui_support.h"
#include "history/app_usage_db.h"
#include "sampler/probes_linux.h"
#include "sampler/sampler.h"
#include "sampler_x_server.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"

namespace hw::sampler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeRunner;

TEST(X11Text, PropertyBytesBecomeUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    X11TextType type;
    std::string expected;
  };
  const Case cases[] = {
      {"UTF-8 kept", "Zo\xC3\xAB \xE2\x80\x93 notes", X11TextType::Utf8, "Zo\xC3\xAB \xE2\x80\x93 notes"},
      {"Latin-1 converted", "caf\xE9", X11TextType::Latin1, "caf\xC3\xA9"},
      {"cut at the first NUL", std::string("Inbox\0junk", 10), X11TextType::Utf8, "Inbox"},
      {"a trailing NUL", std::string("Inbox\0", 6), X11TextType::Latin1, "Inbox"},
      {"broken UTF-8 replaced", "a\xFF" "b\xC3", X11TextType::Utf8, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"compound text without its charset switches", "caf\xE9 \x1b$(Bxyz", X11TextType::CompoundText,
       "caf\xC3\xA9 xyz"},
      {"quotes and backslashes as they are", "\"a\" \\ b", X11TextType::Utf8, "\"a\" \\ b"},
      {"empty", "", X11TextType::Utf8, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_x11_text(c.bytes, c.type), c.expected) << c.what;
}

TEST(X11Text, TheClassIsTheSecondHalfOfWmClass) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("xterm\0XTerm\0", 12), "XTerm"},
      {std::string("xterm\0XTerm", 11), "XTerm"},
      {std::string("caf\0Caf\xE9\0", 9), "Caf\xC3\xA9"},
      {"only-instance", ""},
      {std::string("\0\0", 2), ""},
      {"", ""},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(_x11_wm_class(bytes), expected) << bytes;
}

// ---------------------------------------------------------------------------------------------
// The connection's life, with a display whose answers and failures the test scripts.

struct Script {
  int opened = 0;       // connections made
  int questions = 0;    // questions asked over all of them
  bool refuse = false;  // no connection can be made
  bool break_next = false;
  X11Focus focus;
  std::optional<long long> idle;
};

class ScriptedDisplay : public X11Display {
 public:
  explicit ScriptedDisplay(Script& s) : s_(s) {}
  bool ok() const override { return ok_; }
  X11Focus focus() override {
    if (!ask()) return {};
    return s_.focus;
  }
  std::optional<long long> idle_ms() override {
    if (!ask()) return std::nullopt;
    return s_.idle;
  }

 private:
  bool ask() {
    ++s_.questions;
    if (s_.break_next) {
      s_.break_next = false;
      ok_ = false;
    }
    return ok_;
  }
  Script& s_;
  bool ok_ = true;
};

using Env = std::map<std::string, std::string>;

LinuxProbeOptions scripted(proc::Runner& runner, Script& script, Env env, fs::path proc_root) {
  LinuxProbeOptions o;
  o.runner = &runner;
  o.getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  o.bus = [](auto&&...) { return std::optional<QVariantList>(); };
  o.proc_root = std::move(proc_root);
  o.x11 = [&script](const std::string& display) -> std::unique_ptr<X11Display> {
    EXPECT_EQ(display, ":7");
    if (script.refuse) return nullptr;
    ++script.opened;
    return std::make_unique<ScriptedDisplay>(script);
  };
  return o;
}

class FakeProcDir {
 public:
  FakeProcDir() {
    fs::create_directories(dir / "123");
    fs::create_symlink("/usr/bin/editor", dir / "123" / "exe");
  }
  test::TempDir dir;
};

TEST(X11Connection, OneConnectionServesEveryTickAndABrokenOneIsReplacedAtOnce) {
  FakeProcDir proc;
  Script script;
  script.focus = X11Focus{true, 123, "notes", "Editor"};
  script.idle = 2500;
  FakeRunner runner;
  runner.on({"xprop", "-root"}, FakeRunner::ok("_NET_ACTIVE_WINDOW(WINDOW): window id # 0x0\n"));
  runner.on({"xprintidle"}, FakeRunner::ok("9000\n"));
  LinuxProbes probes(scripted(runner, script, {{"DISPLAY", ":7"}}, proc.dir.path()));
  const Foreground editor{"editor", "/usr/bin/editor", "notes"};

  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(probes.idle_seconds(), 2.5);
    EXPECT_EQ(probes.foreground(), editor);
  }
  EXPECT_EQ(script.opened, 1);
  EXPECT_EQ(script.questions, 10);

  // Broken while asking (the server restarted): a new connection answers the same call.
  struct Step {
    const char* what;
    bool break_next;
    bool refuse;
    bool idle;  // ask the idle time, else the foreground
    int opened;
    size_t commands;
  };
  const Step steps[] = {
      {"foreground, broken, reopened", true, false, false, 2, 0},
      {"idle, broken, reopened", true, false, true, 3, 0},
      // No server to reopen: the commands answer, and the next call tries again.
      {"foreground, broken, none to open", true, true, false, 3, 1},
      {"idle, none to open", false, true, true, 3, 2},
      {"foreground, a server again", false, false, false, 4, 2},
      {"idle, the same connection", false, false, true, 4, 2},
  };
  for (const Step& s : steps) {
    script.break_next = s.break_next;
    script.refuse = s.refuse;
    if (s.idle)
      EXPECT_DOUBLE_EQ(probes.idle_seconds(), s.refuse ? 9.0 : 2.5) << s.what;
    else
      EXPECT_EQ(probes.foreground(), s.refuse ? Foreground{} : editor) << s.what;
    EXPECT_EQ(script.opened, s.opened) << s.what;
    EXPECT_EQ(runner.calls().size(), s.commands) << s.what;
  }
  EXPECT_EQ(runner.calls()[0].argv, (proc::Argv{"xprop", "-root", "_NET_ACTIVE_WINDOW"}));
  EXPECT_EQ(runner.calls()[1].argv, (proc::Argv{"xprintidle"}));
  EXPECT_EQ(probes.unavailable_reason(), "");
}

TEST(X11Connection, TheAnswerForTheFocusedWindow) {
  FakeProcDir proc;
  struct Case {
    const char* what;
    X11Focus focus;
    Foreground expected;
  };
  const Case cases[] = {
      {"its process", {true, 123, "notes", "Editor"}, {"editor", "/usr/bin/editor", "notes"}},
      {"no process: its class", {true, 0, "~/src", "XTerm"}, {"XTerm", "", "~/src"}},
      {"a process not to be seen: its class", {true, 999, "t", "Remote"}, {"Remote", "", "t"}},
      {"neither: nothing to record", {true, 0, "t", ""}, {"", "", "t"}},
      {"no active window", {false, 123, "notes", "Editor"}, {}},
  };
  for (const Case& c : cases) {
    Script script;
    script.focus = c.focus;
    FakeRunner runner;
    LinuxProbes probes(scripted(runner, script, {{"DISPLAY", ":7"}}, proc.dir.path()));
    EXPECT_EQ(probes.foreground(), c.expected) << c.what;
    EXPECT_TRUE(runner.calls().empty()) << c.what;
  }
}

TEST(X11Connection, WithoutADisplayNameNoConnectionIsTried) {
  for (const Env& env : {Env{}, Env{{"DISPLAY", ""}}}) {
    Script script;
    FakeRunner runner;
    runner.on({"xprop", "-root"}, FakeRunner::ok("_NET_ACTIVE_WINDOW:  not found.\n"));
    runner.on({"xprintidle"}, FakeRunner::not_found());
    LinuxProbes probes(scripted(runner, script, env, "/proc"));
    EXPECT_EQ(probes.foreground(), Foreground{});
    EXPECT_DOUBLE_EQ(probes.idle_seconds(), 0.0);
    EXPECT_EQ(script.opened, 0);
    EXPECT_EQ(runner.calls().size(), 2u);
  }
}

// ---------------------------------------------------------------------------------------------
// Real X servers of the test's own.

bool have(const char* tool) { return !QStandardPaths::findExecutable(tool).isEmpty(); }

// The probe on one display through the real XCB connection, counting the connections it opens.
struct RealProbe {
  RealProbe(const std::string& display, proc::Runner& runner) {
    LinuxProbeOptions o;
    o.runner = &runner;
    o.getenv = [display](const std::string& name) -> std::optional<std::string> {
      if (name == "DISPLAY") return display;
      return std::nullopt;
    };
    o.bus = [](auto&&...) { return std::optional<QVariantList>(); };
    o.x11 = [this](const std::string& d) {
      auto x = _x11_connect(d);
      (x ? opened : refused) += 1;
      return x;
    };
    probes = std::make_unique<LinuxProbes>(o);
  }
  int opened = 0;
  int refused = 0;
  std::unique_ptr<LinuxProbes> probes;
};

const fs::path& self_exe() {
  static const fs::path p = fs::read_symlink("/proc/self/exe");
  return p;
}

// A pid no process can have (above the kernel's largest).
constexpr uint32_t NO_SUCH_PID = 0x7FFFFFF0;

class OpenboxOn {
 public:
  explicit OpenboxOn(const std::string& display) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~OpenboxOn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OpenboxOn(const OpenboxOn&) = delete;
  OpenboxOn& operator=(const OpenboxOn&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(X11Server, UnderOpenboxWindowsWithAndWithoutAProcessAreNamed) {
  if (!have("Xvfb") || !have("openbox")) GTEST_SKIP() << "needs Xvfb and openbox";
  test::PrivateXServer server;
  ASSERT_TRUE(server.up());
  test::XClient x(server.display());
  ASSERT_TRUE(x.ok());
  OpenboxOn wm(server.display());
  const xcb_atom_t check = x.atom("_NET_SUPPORTING_WM_CHECK");
  ASSERT_TRUE(test::wait_until([&] {
    auto r = xcb_get_property_reply(x.connection(), xcb_get_property(x.connection(), 0, x.root(), check,
                                                                       XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool set = r && xcb_get_property_value_length(r) >= 4;
    std::free(r);
    if (!set) std::this_thread::sleep_for(50ms);
    return set;
  }, 10000)) << "openbox did not start";

  FakeRunner runner;
  RealProbe probe(server.display(), runner);
  const uint32_t self = static_cast<uint32_t>(::getpid());
  struct Case {
    const char* what;
    std::optional<uint32_t> pid;
    std::optional<std::string> net_wm_name, wm_name, wm_class;
    Foreground expected;
  };
  const Case cases[] = {
      {"this process, a UTF-8 title before WM_NAME", self, "Zo\xC3\xAB \xE2\x80\x93 notes", "Zoe - notes",
       std::string("hw\0Hw\0", 6), {self_exe().filename().string(), self_exe().string(), "Zo\xC3\xAB \xE2\x80\x93 notes"}},
      {"no _NET_WM_PID: its class (as xterm)", std::nullopt, std::nullopt, "~/src", std::string("xterm\0XTerm\0", 12),
       {"XTerm", "", "~/src"}},
      {"a Latin-1 WM_NAME only", self, std::nullopt, "caf\xE9", std::nullopt,
       {self_exe().filename().string(), self_exe().string(), "caf\xC3\xA9"}},
      {"a process not on this machine: its class", NO_SUCH_PID, "remote", std::nullopt,
       std::string("remote\0Remote\0", 14), {"Remote", "", "remote"}},
      {"neither a process nor a class", std::nullopt, "untitled", std::nullopt, std::nullopt, {"", "", "untitled"}},
  };
  for (const Case& c : cases) {
    const xcb_window_t w = x.window(c.pid, c.net_wm_name, c.wm_name, c.wm_class);
    // The window manager makes it active, as it does when the user clicks it.
    // Asked again every 100 ms until it has: a flood of requests would only slow openbox down.
    ASSERT_TRUE(test::wait_until([&] {
      if (x.active() == w) return true;
      x.request_active(w);
      std::this_thread::sleep_for(100ms);
      return x.active() == w;
    }, 15000)) << c.what;
    EXPECT_EQ(probe.probes->foreground(), c.expected) << c.what;
  }
  EXPECT_EQ(probe.opened, 1);
  EXPECT_TRUE(runner.calls().empty());  // no program was started
  EXPECT_EQ(probe.probes->unavailable_reason(), "");
}

TEST(X11Server, AWindowWithoutAProcessIsRecordedUnderItsClass) {
  if (!have("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  test::PrivateXServer server;
  ASSERT_TRUE(server.up());
  test::XClient x(server.display());
  ASSERT_TRUE(x.ok());
  x.set_active(x.window(std::nullopt, std::nullopt, "bash", std::string("xterm\0XTerm\0", 12)));

  FakeRunner runner;
  RealProbe probe(server.display(), runner);
  test::TempDir dir;
  history::AppUsageDB db(dir / "app_usage.db");
  struct StepClock : TickClock {
    time_point now() override { return t; }
    time_point t = time_point(1000s);
  } clock;
  SamplerOptions o;
  o.probes = probe.probes.get();
  o.tick_clock = &clock;
  o.read_token = [] { return std::optional<std::string>(); };
  Sampler sampler(db, [] { return true; }, o);
  for (int i = 0; i < 3; ++i) {
    clock.t += 5s;
    sampler.tick();
  }
  const std::string today = local_date(system_clock().now());
  EXPECT_EQ(db.fetch_apps(today), (std::vector<history::AppRow>{{"XTerm", "", 15}}));
  EXPECT_EQ(db.fetch_windows(today, "XTerm"), (std::vector<history::WindowRow>{{"bash", 15}}));
  EXPECT_TRUE(runner.calls().empty());
}

TEST(X11Server, WithoutAWindowManagerNothingIsActiveAndNoReasonIsGiven) {
  if (!have("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  test::PrivateXServer server;
  ASSERT_TRUE(server.up());
  test::XClient x(server.display());
  ASSERT_TRUE(x.ok());
  const xcb_window_t w = x.window(static_cast<uint32_t>(::getpid()), "mapped but never active", std::nullopt,
                                  std::nullopt);
  FakeRunner runner;
  RealProbe probe(server.display(), runner);

  struct Step {
    const char* what;
    std::function<void()> before;
  };
  const Step steps[] = {
      {"no _NET_ACTIVE_WINDOW at all", [] {}},
      {"_NET_ACTIVE_WINDOW set to None", [&] { x.set_active(XCB_WINDOW_NONE); }},
      {"naming a window that has gone", [&] {
         x.set_active(w);
         x.destroy(w);
       }},
  };
  for (const Step& s : steps) {
    s.before();
    EXPECT_EQ(probe.probes->foreground(), Foreground{}) << s.what;
    EXPECT_EQ(probe.probes->unavailable_reason(), "") << s.what;
  }
  // Idle time comes from the server's screen-saver extension and grows while nobody types.
  const double a = probe.probes->idle_seconds();
  std::this_thread::sleep_for(300ms);
  const double b = probe.probes->idle_seconds();
  EXPECT_GE(b - a, 0.25);
  EXPECT_LT(b - a, 5.0);
  // A window that closed is an error reply, not a broken connection: the same one serves.
  EXPECT_EQ(probe.opened, 1);
  EXPECT_TRUE(runner.calls().empty());
}

TEST(X11Server, ARestartedServerIsAskedOverANewConnectionAndCommandsOnlyWhileNoneAnswers) {
  if (!have("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  test::PrivateXServer server;
  ASSERT_TRUE(server.up());
  FakeRunner runner;
  runner.on({"xprop", "-root"}, FakeRunner::fail(1, "unable to open display"));
  runner.on({"xprintidle"}, FakeRunner::fail(1, "couldn't open display"));
  RealProbe probe(server.display(), runner);
  const Foreground self{self_exe().filename().string(), self_exe().string(), ""};
  auto focused = [&](const std::string& title) {
    auto x = std::make_unique<test::XClient>(server.display());
    x->set_active(x->window(static_cast<uint32_t>(::getpid()), title, std::nullopt, std::nullopt));
    return x;
  };

  auto x = focused("first server");
  EXPECT_EQ(probe.probes->foreground().title, "first server");
  EXPECT_GE(probe.probes->idle_seconds(), 0.0);
  EXPECT_EQ(probe.opened, 1);

  // Restarted between two ticks: the next question finds the old connection broken and asks
  // the new server at once.
  x.reset();
  ASSERT_TRUE(server.restart());
  x = focused("second server");
  Foreground fg = probe.probes->foreground();
  EXPECT_EQ(fg.app, self.app);
  EXPECT_EQ(fg.title, "second server");
  EXPECT_EQ(probe.opened, 2);
  EXPECT_TRUE(runner.calls().empty());

  // Gone: the commands are tried (and fail as the server is gone), each tick tries a connection.
  x.reset();
  server.stop();
  EXPECT_EQ(probe.probes->foreground(), Foreground{});
  EXPECT_DOUBLE_EQ(probe.probes->idle_seconds(), 0.0);
  ASSERT_EQ(runner.calls().size(), 2u);
  EXPECT_EQ(runner.calls()[0].argv, (proc::Argv{"xprop", "-root", "_NET_ACTIVE_WINDOW"}));
  EXPECT_EQ(runner.calls()[1].argv, (proc::Argv{"xprintidle"}));
  EXPECT_GE(probe.refused, 2);

  // Back: asked directly again.
  ASSERT_TRUE(server.restart());
  x = focused("third server");
  EXPECT_EQ(probe.probes->foreground().title, "third server");
  EXPECT_EQ(probe.opened, 3);
  EXPECT_EQ(runner.calls().size(), 2u);
}

// A display name with no server behind it (no socket, no lock file).
std::string dead_display() {
  for (int n = 700; n < 800; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return ":" + std::to_string(n);
  return "";
}

TEST(X11Server, WhereNoConnectionCanBeMadeTheCommandsAnswer) {
  const std::string display = dead_display();
  ASSERT_FALSE(display.empty());
  FakeProcDir proc;
  FakeRunner runner;
  runner.on({"xprop", "-root"}, FakeRunner::ok("_NET_ACTIVE_WINDOW(WINDOW): window id # 0x3a00007\n"));
  runner.on({"xprop", "-id"}, FakeRunner::ok("WM_NAME(STRING) = \"bash\"\n_NET_WM_PID:  not found.\n"
                                             "WM_CLASS(STRING) = \"xterm\", \"XTerm\"\n"));
  runner.on({"xprintidle"}, FakeRunner::ok("1500\n"));
  RealProbe probe(display, runner);
  EXPECT_EQ(probe.probes->foreground(), (Foreground{"XTerm", "", "bash"}));
  EXPECT_DOUBLE_EQ(probe.probes->idle_seconds(), 1.5);
  EXPECT_EQ(probe.opened, 0);
  EXPECT_EQ(probe.refused, 2);
  ASSERT_EQ(runner.calls().size(), 3u);
  EXPECT_EQ(runner.calls()[1].argv, (proc::Argv{"xprop", "-id", "0x3a00007", "WM_NAME", "_NET_WM_PID", "WM_CLASS"}));
}

}  // namespace
}  // namespace hw::sampler
