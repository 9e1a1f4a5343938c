#pragma once
// A machine in use, as the screenshots and the label-fit check show it: two weeks of daily totals
// with their limits, today's applications and window titles, the day's domain counts, a blocklist
// with the redirect on record, no break on weekends, and a linked account. Everything goes into the
// temporary install and user folders the caller has set up; nothing on this machine is touched.
#include <QDate>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cloud/device.h"
#include "foundation/json_text.h"
#include "history/app_usage_db.h"
#include "history/dns_stats_db.h"
#include "history/usage_db.h"

namespace hw::test::scene {

inline std::string day_iso(int days_ago) {
  return QDate::currentDate().addDays(-days_ago).toString(Qt::ISODate).toStdString();
}

// The configuration fields a user of some weeks has changed, over the stored record.
inline hw::json::Json used_config(hw::json::Json cfg) {
  if (!cfg.is_object()) cfg = hw::json::Json::object();
  cfg["DNS_BLOCKLIST"] = {"*.doubleclick.net", "videosite.example", "re:^ads\\..*"};
  cfg["DNS_STATS"] = true;
  cfg["TRACK_WINDOW_TITLES"] = true;
  // The break box then shows its "off" text, the longest thing it ever shows.
  if (cfg.contains("weekend") && cfg["weekend"].is_object()) cfg["weekend"]["POMODORO_START"] = nullptr;
  return cfg;
}

inline void seed_history(const std::filesystem::path& install, hw::history::UsageDB& usage,
                         hw::history::AppUsageDB& apps) {
  const int minutes[14] = {212, 95, 180, 240, 130, 300, 205, 160, 175, 270, 60, 190, 225, 150};
  for (int ago = 13; ago >= 0; --ago) {
    const QDate d = QDate::currentDate().addDays(-ago);
    const bool weekend = d.dayOfWeek() >= 6;
    const long long limit = weekend ? 300 * 60 : 240 * 60;
    usage.record(day_iso(ago), minutes[ago] * 60LL + 17, limit, weekend ? "weekend" : "weekday");
  }
  struct App {
    const char* name;
    const char* exe;
    double seconds;
  };
  const App today[] = {{"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", 4260},
                       {"code", "/usr/share/code/code", 2710},
                       {"gnome-terminal-server", "/usr/libexec/gnome-terminal-server", 1385},
                       {"thunderbird", "/usr/lib/thunderbird/thunderbird", 640},
                       {"vlc", "/usr/bin/vlc", 355}};
  for (const App& a : today) apps.bump_app(day_iso(0), a.name, std::string(a.exe), a.seconds);
  apps.bump_window(day_iso(0), "firefox-esr", "Hourwarden: documentation", 1900);
  apps.bump_window(day_iso(0), "firefox-esr", "Inbox", 1300);
  apps.bump_window(day_iso(0), "firefox-esr", "Weather forecast", 1060);

  hw::history::DnsStatsDB stats(install / hw::history::DNS_STATS_DB_NAME);
  stats.bump(day_iso(0), {{{"wikipedia.org", false}, 412},
                          {{"example-news.com", false}, 268},
                          {{"doubleclick.net", true}, 231},
                          {{"videosite.example", true}, 120},
                          {{"videosite.example", false}, 14},
                          {{"debian.org", false}, 97},
                          {{"fonts.example.net", false}, 55}});
  // The redirect as the service records it on Linux with systemd-resolved.
  const hw::json::Json state = {
      {"platform", "linux"}, {"primary", "127.0.0.1"}, {"links", {{"eth0", {"192.168.1.1"}}}}};
  if (std::FILE* f = std::fopen((install / "dns_state.json").c_str(), "w")) {
    const std::string text = state.dump(4);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  hw::cloud::save_device({{"token", "screenshot-token"},
                          {"base_url", "https://corvane.example"},
                          {"device_id", 41},
                          {"name", "study-laptop"},
                          {"accept_remote_unlock", true},
                          {"reporter_token", hw::cloud::new_reporter_token()}});
}

}  // namespace hw::test::scene
