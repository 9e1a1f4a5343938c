// One sampler tick, probes included, over 1,000 ticks on each Linux path:
//  - X11 over the probe's own X connection, and X11 through the commands (xprop twice and
//    xprintidle, where no connection can be made), against a focused window of this program
//    under the window manager that bench/sampler_tick.sh starts on its own Xvfb; beside them the
//    bare `xprop -root _NET_ACTIVE_WINDOW` run alone, the programs each path started, and the
//    share of each tick spent in them;
//  - D-Bus: a private dbus-daemon on which this program plays the shell extension and Mutter's
//    idle monitor; beside it a bare round trip to the bus daemon (org.freedesktop.DBus.GetId).
// Each tick records (the clock moves 5 s per tick) into a temporary application store; there is
// no reporter token, so no report is sent. Prints median and p99 in milliseconds. Last, the
// store alone: a sample as two writes (bump_app, bump_window) beside one (bump_sample).
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/process.h"
#include "history/app_usage_db.h"
#include "sampler/probes_linux.h"
#include "sampler/sampler.h"
#include "gui/sampler_private_bus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hw::sampler::LinuxProbeOptions;
using hw::sampler::LinuxProbes;

constexpr int TICKS = 1000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median = 0, p99 = 0, mean = 0;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Figures f;
  f.median = v[v.size() / 2];
  f.p99 = v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
  double sum = 0;
  for (double x : v) sum += x;
  f.mean = sum / static_cast<double>(v.size());
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("  %-44s median %7.3f ms   p99 %7.3f ms   mean %7.3f ms\n", what, f.median, f.p99, f.mean);
}

// The real runner, timing the children it runs.
class TimingRunner : public hw::proc::Runner {
 public:
  hw::proc::RunResult run(const hw::proc::Argv& argv, const hw::proc::RunOptions& opts) override {
    auto t0 = Clock::now();
    auto r = hw::proc::system_runner().run(argv, opts);
    in_children += Clock::now() - t0;
    ++runs;
    return r;
  }
  std::shared_ptr<hw::proc::Child> spawn(const hw::proc::Argv& argv, const std::optional<hw::proc::Env>& env,
                                         std::string& error) override {
    return hw::proc::system_runner().spawn(argv, env, error);
  }
  Clock::duration in_children{};
  long runs = 0;
};

// The probes, timed: the rest of a tick is the store's write and the sampler itself.
class TimingProbes : public hw::sampler::Probes {
 public:
  explicit TimingProbes(hw::sampler::Probes& inner) : inner_(inner) {}
  // Asked for real, but not used: nobody types on the bench's X server, so its idle time passes
  // the sampler's 60 s within the run and would end every later tick before the foreground.
  double idle_seconds() override {
    auto t0 = Clock::now();
    (void)inner_.idle_seconds();
    in_probes += Clock::now() - t0;
    return 0.0;
  }
  hw::sampler::Foreground foreground() override {
    auto t0 = Clock::now();
    auto v = inner_.foreground();
    in_probes += Clock::now() - t0;
    return v;
  }
  Clock::duration in_probes{};

 private:
  hw::sampler::Probes& inner_;
};

class StepClock : public hw::sampler::TickClock {
 public:
  time_point now() override { return t; }
  time_point t = time_point(1000s);
};

// The probes' share of each tick of the last run_ticks (idle time and foreground), in ms.
std::vector<double> g_probe_times;

std::vector<double> run_ticks(hw::sampler::Probes& inner) {
  TimingProbes probes(inner);
  g_probe_times.clear();
  char dir_template[] = "/tmp/hw-sampler-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  hw::history::AppUsageDB db(dir / "app_usage.db");
  StepClock clock;
  hw::sampler::SamplerOptions o;
  o.probes = &probes;
  o.tick_clock = &clock;
  o.read_token = [] { return std::optional<std::string>(); };
  hw::sampler::Sampler sampler(db, [] { return true; }, o);
  std::vector<double> times;
  for (int i = 0; i < TICKS; ++i) {
    clock.t += 5s;
    const Clock::duration probes_before = probes.in_probes;
    auto t0 = Clock::now();
    sampler.tick();
    times.push_back(ms(Clock::now() - t0));
    g_probe_times.push_back(ms(probes.in_probes - probes_before));
  }
  if (db.fetch_apps(hw::local_date(hw::system_clock().now())).empty()) std::printf("  (warning: nothing was recorded)\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  double total = 0;
  for (double t : times) total += t;
  std::printf("  probes: %.1f %% of the tick time (%.3f ms a tick); the store's write and the rest: %.3f ms\n",
              100.0 * ms(probes.in_probes) / total, ms(probes.in_probes) / TICKS, (total - ms(probes.in_probes)) / TICKS);
  return times;
}

LinuxProbeOptions env_options(hw::proc::Runner& runner, std::map<std::string, std::string> env) {
  LinuxProbeOptions o;
  o.runner = &runner;
  o.getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  return o;
}

// CPU time of the children this process waited for, in milliseconds.
double children_cpu_ms() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  auto ms_of = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms_of(r.ru_utime) + ms_of(r.ru_stime);
}

struct PathFigures {
  Figures tick;
  Figures probes;
  long runs = 0;
};

// 1,000 ticks on one X11 path: over the X connection, or (x11 refusing) through the commands.
PathFigures x11_path(const char* what, bool commands) {
  TimingRunner runner;
  LinuxProbeOptions o = env_options(runner, {{"DISPLAY", qEnvironmentVariable("DISPLAY").toStdString()}});
  o.bus = [](auto&&...) { return std::optional<QVariantList>(); };  // no idle monitor
  if (commands) o.x11 = [](const std::string&) { return std::unique_ptr<hw::sampler::X11Display>(); };
  LinuxProbes probes(o);
  const auto fg = probes.foreground();
  std::printf("X11, %s (foreground: %s, \"%s\")\n", what, fg.app.c_str(), fg.title.c_str());
  runner.in_children = {};
  runner.runs = 0;
  const double child_cpu0 = children_cpu_ms();
  const std::vector<double> ticks = run_ticks(probes);
  const double child_cpu = children_cpu_ms() - child_cpu0;
  PathFigures f{figures(ticks), figures(g_probe_times), runner.runs};
  double total = 0;
  for (double t : ticks) total += t;
  print(commands ? "sampler tick (xprop x2 + xprintidle)" : "sampler tick (X connection)", f.tick);
  print("  of which the probes (idle time, foreground)", f.probes);
  std::printf("  programs started: %ld (%.2f a tick), their CPU %.1f ms in all", runner.runs,
              static_cast<double>(runner.runs) / TICKS, child_cpu);
  if (runner.runs > 0)
    std::printf("; %.1f %% of the tick time in them (%.3f ms each)", 100.0 * ms(runner.in_children) / total,
                ms(runner.in_children) / runner.runs);
  std::printf("\n");
  return f;
}

void bench_x11() {
  QWidget w;
  w.setWindowTitle("(3) Sampler bench - Editor");
  w.resize(300, 200);
  w.show();
  for (int i = 0; i < 100; ++i) {
    w.activateWindow();
    QApplication::processEvents();
    QThread::msleep(20);
  }
  const PathFigures direct = x11_path("the X connection", false);
  const PathFigures commands = x11_path("the commands", true);

  std::vector<double> bare;
  for (int i = 0; i < TICKS; ++i) {
    auto t0 = Clock::now();
    hw::proc::system_runner().run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, hw::proc::with_timeout(1s));
    bare.push_back(ms(Clock::now() - t0));
  }
  const Figures peer = figures(bare);
  std::printf("X11 peer\n");
  print("one bare `xprop -root _NET_ACTIVE_WINDOW`", peer);
  std::printf("  ratio X-connection tick / bare xprop: median %.3f, p99 %.3f (target p99 <= 0.1)\n",
              direct.tick.median / peer.median, direct.tick.p99 / peer.p99);
  std::printf("    its probes alone / bare xprop:      median %.3f, p99 %.3f\n", direct.probes.median / peer.median,
              direct.probes.p99 / peer.p99);
  std::printf("  ratio command tick / bare xprop:      median %.2f, p99 %.2f\n", commands.tick.median / peer.median,
              commands.tick.p99 / peer.p99);
  std::printf("  programs started per tick: X connection %.2f, commands %.2f (target 0 on the X connection)\n",
              static_cast<double>(direct.runs) / TICKS, static_cast<double>(commands.runs) / TICKS);
}

// The store alone: one recorded sample with a title as the two writes it took before, and as the
// one transaction it takes now.
void bench_store() {
  char dir_template[] = "/tmp/hw-sampler-store-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  hw::history::AppUsageDB db(dir / "app_usage.db");
  std::vector<double> two, one;
  for (int i = 0; i < TICKS; ++i) {
    auto t0 = Clock::now();
    db.bump_app("2024-05-20", "editor", std::string("/usr/bin/editor"), 5);
    db.bump_window("2024-05-20", "editor", "Sampler bench - Editor", 5);
    auto t1 = Clock::now();
    db.bump_sample("2024-05-20", "editor", std::string("/usr/bin/editor"), "Sampler bench - Editor", 5);
    auto t2 = Clock::now();
    two.push_back(ms(t1 - t0));
    one.push_back(ms(t2 - t1));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("Application store, one sample with a title\n");
  const Figures a = figures(two), b = figures(one);
  print("two writes (bump_app + bump_window)", a);
  print("one transaction (bump_sample)", b);
  std::printf("  ratio one / two: median %.2f, p99 %.2f\n", b.median / a.median, b.p99 / a.p99);
}

void bench_dbus() {
  hw::test::PrivateBus bus;
  if (!bus.ok()) {
    std::printf("D-Bus: no dbus-daemon, skipped\n");
    return;
  }
  QThread worker;
  worker.start();
  auto* shell = new hw::test::FakeBusObject(hw::sampler::GNOME_EXTENSION_INTERFACE, hw::sampler::GNOME_EXTENSION_METHOD);
  auto* idle = new hw::test::FakeBusObject(hw::sampler::MUTTER_IDLE_INTERFACE, hw::sampler::MUTTER_IDLE_METHOD);
  shell->moveToThread(&worker);
  idle->moveToThread(&worker);
  const qint64 pid = ::getpid();
  shell->set([pid] { return QVariantList{QString("org.example.Editor"), QString("(3) Sampler bench"), quint32(pid)}; });
  idle->set([] { return QVariantList{quint64(1200)}; });
  QDBusConnection service = bus.connect("bench-service");
  service.registerService(hw::sampler::GNOME_SHELL_SERVICE);
  service.registerService(hw::sampler::MUTTER_IDLE_SERVICE);
  service.registerVirtualObject(hw::sampler::GNOME_EXTENSION_PATH, shell);
  service.registerVirtualObject(hw::sampler::MUTTER_IDLE_PATH, idle);
  QDBusConnection client = bus.connect("bench-client");

  TimingRunner runner;
  LinuxProbeOptions o = env_options(runner, {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}});
  o.bus = hw::sampler::_dbus_call_on(client);
  LinuxProbes probes(o);
  const auto fg = probes.foreground();
  std::printf("D-Bus (foreground: %s, \"%s\")\n", fg.app.c_str(), fg.title.c_str());
  const Figures tick = figures(run_ticks(probes));
  print("sampler tick (extension Get + GetIdletime)", tick);

  std::vector<double> bare;
  for (int i = 0; i < TICKS; ++i) {
    auto t0 = Clock::now();
    client.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "GetId"));
    bare.push_back(ms(Clock::now() - t0));
  }
  const Figures peer = figures(bare);
  print("peer: one bare round trip to the bus daemon", peer);
  std::printf("  children run: %ld\n", runner.runs);
  std::printf("  ratio tick / bare round trip: median %.2f, p99 %.2f\n", tick.median / peer.median,
              tick.p99 / peer.p99);

  service.unregisterObject(hw::sampler::GNOME_EXTENSION_PATH);
  service.unregisterObject(hw::sampler::MUTTER_IDLE_PATH);
  worker.quit();
  worker.wait();
  delete shell;
  delete idle;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the run goes on
  std::printf("%d sampler ticks per path\n", TICKS);
  bench_x11();
  bench_dbus();
  bench_store();
  return 0;
}
