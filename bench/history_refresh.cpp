// The History tab's reload cost over a long history: three years of daily rows and 200
// applications on every day (with window titles for today's), as a machine in daily use for years
// accumulates. Prints median and p99 of the full reload (refresh) and of the tick's live reload
// (refresh_live), and, as the peer measured in the same run, the bare store reads each of them
// needs, so the ratio shows what the widgets add on top of SQLite.
//
//   hw_history_refresh_bench [rounds]      (default 200; QT_QPA_PLATFORM defaults to offscreen)
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/paths.h"
#include "foundation/atomic_file.h"
#include "gui/tabs/history_tab.h"
#include "history/app_usage_db.h"
#include "history/sqlite.h"
#include "history/usage_db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int DAYS = 3 * 365 + 1;
constexpr int APPS_PER_DAY = 200;
constexpr int TITLES_PER_APP_TODAY = 10;

std::string day_back(int back) { return hw::local_date(std::chrono::system_clock::now() - std::chrono::hours(24) * back); }

void fill(const fs::path& usage_path, const fs::path& apps_path) {
  // The stores make their own tables; the rows go in through one transaction each, not through
  // 200,000 single-row operations.
  hw::history::UsageDB usage(usage_path);
  hw::history::AppUsageDB apps(apps_path);
  {
    hw::history::sql::Db db(usage_path);
    hw::history::sql::Transaction tx(db);
    hw::history::sql::Stmt st(db,
                              "INSERT INTO usage_history (date, seconds, limit_seconds, profile, updated_at)"
                              " VALUES (?1, ?2, ?3, ?4, ?5)");
    for (int back = 0; back < DAYS; ++back) {
      const std::string d = day_back(back);
      st.bind(1, d).bind(2, 1800LL + back * 37 % 14000).bind(3, 7200LL).bind(4, "weekday").bind(5, d + "T23:59:00");
      st.step();
      st.reset();
    }
    tx.commit();
  }
  hw::history::sql::Db db(apps_path);
  hw::history::sql::Transaction tx(db);
  hw::history::sql::Stmt app(db, "INSERT INTO app_usage (date, app, exe_path, seconds) VALUES (?1, ?2, ?3, ?4)");
  hw::history::sql::Stmt win(db, "INSERT INTO window_usage (date, app, title, seconds) VALUES (?1, ?2, ?3, ?4)");
  for (int back = 0; back < DAYS; ++back) {
    const std::string d = day_back(back);
    for (int a = 0; a < APPS_PER_DAY; ++a) {
      const std::string name = "application-" + std::to_string(a);
      app.bind(1, d).bind(2, name).bind(3, "/usr/lib/" + name + "/bin/" + name).bind(4, 5LL + (a * 7919 + back) % 5000);
      app.step();
      app.reset();
      if (back != 0) continue;
      for (int t = 0; t < TITLES_PER_APP_TODAY; ++t) {
        win.bind(1, d).bind(2, name).bind(3, "Document " + std::to_string(t) + " - " + name).bind(4, 5LL + t);
        win.step();
        win.reset();
      }
    }
  }
  tx.commit();
}

struct Figures {
  double median_ms, p99_ms;
};

Figures measure(int rounds, const std::function<void()>& run) {
  std::vector<double> ms;
  run();  // warm caches once
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99)};
}

void print(const char* what, Figures f, Figures peer) {
  std::printf("%-14s median %8.2f ms  p99 %8.2f ms   store reads alone: median %7.2f ms  p99 %7.2f ms   ratio %.2fx\n",
              what, f.median_ms, f.p99_ms, peer.median_ms, peer.p99_ms, f.median_ms / peer.median_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  char tmpl[] = "/tmp/hw-history-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir(tmpl);
  // The tab reads the configuration for the title switch: a private install with an empty one,
  // and a private home for the log.
  hw::paths::set_base_dir_for_tests(dir);
  setenv("HOME", tmpl, 1);
  hw::write_file_atomic(dir / "config.json", "{}\n", false);
  const fs::path usage_path = dir / "usage_history.db";
  const fs::path apps_path = dir / "app_usage.db";
  fill(usage_path, apps_path);

  int code = 0;
  {
    QApplication app(argc, argv);
    hw::history::UsageDB usage(usage_path);
    hw::history::AppUsageDB apps(apps_path);
    hw::gui::HistoryTab tab(&usage, &apps);
    tab.resize(900, 900);
    tab.show();
    QApplication::processEvents();
    const std::string today = tab.selected_date().toStdString();
    const std::string first_app = apps.fetch_apps(today).front().app;

    std::printf("history: %d days, %d applications a day, %d titles an application today; %d rounds\n", DAYS,
                APPS_PER_DAY, TITLES_PER_APP_TODAY, rounds);
    const Figures live_reads = measure(rounds, [&] {
      (void)apps.fetch_apps(today);
      (void)apps.fetch_windows(today, first_app);
    });
    const Figures full_reads = measure(rounds, [&] {
      (void)usage.fetch_all();
      (void)apps.fetch_apps(today);
      (void)apps.fetch_windows(today, first_app);
    });
    // Each reload followed by the repaint it causes, as the user sees it.
    const Figures full = measure(rounds, [&] {
      tab.refresh();
      QApplication::processEvents();
    });
    const Figures live = measure(rounds, [&] {
      tab.refresh_live();
      QApplication::processEvents();
    });
    print("refresh", full, full_reads);
    print("refresh_live", live, live_reads);
    if (full.p99_ms >= 100 || live.p99_ms >= 100) code = 3;  // over the 100 ms budget
  }
  fs::remove_all(dir);
  return code;
}
