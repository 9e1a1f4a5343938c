// One sampler tick, probes included, over 1,000 ticks on each Linux path:
//  - X11: the real xprop (twice) and xprintidle against a focused window of this program under
//    the window manager that bench/sampler_tick.sh starts on its own Xvfb; beside it the bare
//    `xprop -root _NET_ACTIVE_WINDOW` run alone, and the share of each tick spent in the children;
//  - D-Bus: a private dbus-daemon on which this program plays the shell extension and Mutter's
//    idle monitor; beside it a bare round trip to the bus daemon (org.freedesktop.DBus.GetId).
// Each tick records (the clock moves 5 s per tick) into a temporary application store; there is
// no reporter token, so no report is sent. Prints median and p99 in milliseconds.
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

// The probes, timed: the rest of a tick is the store (two writes) and the sampler itself.
class TimingProbes : public hw::sampler::Probes {
 public:
  explicit TimingProbes(hw::sampler::Probes& inner) : inner_(inner) {}
  double idle_seconds() override {
    auto t0 = Clock::now();
    double v = inner_.idle_seconds();
    in_probes += Clock::now() - t0;
    return v;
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

std::vector<double> run_ticks(hw::sampler::Probes& inner) {
  TimingProbes probes(inner);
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
    auto t0 = Clock::now();
    sampler.tick();
    times.push_back(ms(Clock::now() - t0));
  }
  if (db.fetch_apps(hw::local_date(hw::system_clock().now())).empty()) std::printf("  (warning: nothing was recorded)\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  double total = 0;
  for (double t : times) total += t;
  std::printf("  probes: %.1f %% of the tick time (%.3f ms a tick); the store's two writes and the rest: %.3f ms\n",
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
  TimingRunner runner;
  LinuxProbeOptions o = env_options(runner, {{"DISPLAY", qEnvironmentVariable("DISPLAY").toStdString()}});
  o.bus = [](auto&&...) { return std::optional<QVariantList>(); };  // no idle monitor: xprintidle
  LinuxProbes probes(o);
  const auto fg = probes.foreground();
  std::printf("X11 (foreground: %s, \"%s\")\n", fg.app.c_str(), fg.title.c_str());
  runner.in_children = {};
  runner.runs = 0;
  const std::vector<double> ticks = run_ticks(probes);
  const Figures tick = figures(ticks);
  double total = 0;
  for (double t : ticks) total += t;
  print("sampler tick (xprop x2 + xprintidle)", tick);

  std::vector<double> bare;
  for (int i = 0; i < TICKS; ++i) {
    auto t0 = Clock::now();
    hw::proc::system_runner().run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, hw::proc::with_timeout(1s));
    bare.push_back(ms(Clock::now() - t0));
  }
  const Figures peer = figures(bare);
  print("peer: one bare `xprop -root _NET_ACTIVE_WINDOW`", peer);
  std::printf("  children: %.1f %% of the tick time (%ld runs, %.3f ms each)\n",
              100.0 * ms(runner.in_children) / total, runner.runs, ms(runner.in_children) / runner.runs);
  std::printf("  ratio tick / bare xprop: median %.2f, p99 %.2f\n", tick.median / peer.median, tick.p99 / peer.p99);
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
  std::printf("%d sampler ticks per path\n", TICKS);
  bench_x11();
  bench_dbus();
  return 0;
}
