// The notices before a scheduled interruption, on a fake clock: 10, 5 and 1 minutes before the
// block window and the hourly break, none for what is already in force, none while enforcement
// is paused or not started, and none lost when the first delivery fails.
#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "gui/app/interruption_notifier.h"
#include "gui/widgets/interruption_text.h"
#include "support/fake_clock.h"

namespace hw::gui {
namespace {

using hw::json::Json;
using hw::test::local_time;

// A Wednesday.
SysTime wed(int h, int m, int s = 0) { return local_time(2026, 12, 16, h, m, s); }

Json rules(Json pomodoro, const char* start, const char* end) {
  Json cfg = config::defaults();
  const Json p = {{"DAILY_LIMIT_HOURS", 9}, {"POMODORO_START", pomodoro}, {"BLOCK_START", start}, {"BLOCK_END", end}};
  cfg["weekday"] = p;
  cfg["weekend"] = p;
  return cfg;
}

std::string block_notice(int minutes, const std::string& mode = "normal") {
  history::Interruption i;
  i.kind = history::INTERRUPT_BLOCK;
  i.starts = {20, 0};
  return interruption_notice_text(i, minutes, mode).toStdString();
}

std::string break_notice(int minutes, int hour) {
  history::Interruption i;
  i.kind = history::INTERRUPT_POMODORO;
  i.starts = {hour, 55};
  i.length_min = 5;
  return interruption_notice_text(i, minutes, "normal").toStdString();
}

struct Step {
  SysTime now;
  bool enforcing = true;
};

TEST(InterruptionNotices, TenFiveAndOneMinuteBeforeEachStart) {
  i18n::set_lang("en");
  const Json block_only = rules(nullptr, "20:00", "07:00");
  const Json with_break = rules(55, "22:00", "07:00");
  struct Case {
    const char* name;
    Json cfg;
    std::vector<Step> steps;
    std::vector<std::string> bodies;
    std::string mode = "normal";
  } cases[] = {
      {"block window: one notice per mark, each once",
       block_only,
       {{wed(19, 45)}, {wed(19, 50)}, {wed(19, 50, 5)}, {wed(19, 52)}, {wed(19, 55)}, {wed(19, 58)}, {wed(19, 59)}, {wed(19, 59, 30)}},
       {block_notice(10), block_notice(5), block_notice(1)}},
      {"started late: the marks passed give one notice",
       block_only, {{wed(19, 57)}, {wed(19, 58)}, {wed(19, 59, 10)}}, {block_notice(3), block_notice(1)}},
      {"fullscreen words the covered screen", block_only, {{wed(19, 50)}}, {block_notice(10, "fullscreen")}, "fullscreen"},
      {"hourly break at :55 every hour",
       with_break, {{wed(14, 44)}, {wed(14, 45)}, {wed(14, 50)}, {wed(14, 54)}, {wed(15, 45)}},
       {break_notice(10, 14), break_notice(5, 14), break_notice(1, 14), break_notice(10, 15)}},
      {"nothing while the block window is in force", block_only, {{wed(20, 0)}, {wed(21, 0)}, {wed(6, 55)}}, {}},
      {"nothing while the break is in force", with_break, {{wed(14, 55)}, {wed(14, 59)}}, {}},
      {"nothing while paused or before the start",
       block_only, {{wed(19, 50), false}, {wed(19, 55), false}, {wed(19, 59), false}}, {}},
      {"resumed inside the notice time: told at once",
       block_only, {{wed(19, 50), false}, {wed(19, 56), true}}, {block_notice(4)}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> bodies;
    InterruptionNotifier n(Deliver([&](const QString& title, const QString& body) {
      EXPECT_EQ(title.toStdString(), i18n::t("window_title"));
      bodies.push_back(body.toStdString());
      return true;
    }));
    for (const auto& s : c.steps) n.tick(c.cfg, s.now, s.enforcing, c.mode);
    EXPECT_EQ(bodies, c.bodies) << c.name;
  }
}

TEST(InterruptionNotices, AnUndeliveredNoticeIsGivenAtTheNextTick) {
  i18n::set_lang("en");
  const Json cfg = rules(nullptr, "20:00", "07:00");
  bool server_up = false;
  std::vector<std::string> delivered;
  int attempts = 0;
  InterruptionNotifier n(Deliver([&](const QString&, const QString& body) {
    ++attempts;
    if (!server_up) return false;
    delivered.push_back(body.toStdString());
    return true;
  }));
  n.tick(cfg, wed(19, 51), true, "normal");
  n.tick(cfg, wed(19, 51, 5), true, "normal");
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(n.given().empty());
  server_up = true;
  n.tick(cfg, wed(19, 51, 10), true, "normal");
  EXPECT_EQ(delivered, std::vector<std::string>{block_notice(9)});
  n.tick(cfg, wed(19, 51, 15), true, "normal");
  EXPECT_EQ(delivered.size(), 1u);
}

TEST(InterruptionNotices, ArabicNoticeKeepsTimeAndMinutesAsUnits) {
  i18n::set_lang("ar");
  const std::string text = block_notice(5);
  EXPECT_NE(text.find("\u2066"), std::string::npos) << text;
  EXPECT_EQ(text.find("{"), std::string::npos) << text;
  i18n::set_lang("en");
}

}  // namespace
}  // namespace hw::gui
