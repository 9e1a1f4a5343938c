// The budget warnings: which ticks give a message, with what text.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/i18n.h"
#include "gui/app/remaining_notifier.h"
#include "support/log_capture.h"

namespace hw::gui {
namespace {

struct Tick {
  std::optional<long long> remaining;
  std::string day;
};

struct Case {
  const char* name;
  std::vector<Tick> ticks;
  std::vector<std::string> bodies;  // the messages shown, in order
  std::set<int> announced;          // after the last tick
};

std::string remaining_text(int m) { return i18n::t("notify_remaining", {{"minutes", std::to_string(m)}}); }

TEST(TrayNotifier, SequencesOfRemainingMinutes) {
  i18n::set_lang("en");
  const std::string out = i18n::t("notify_out_of_time");
  const std::string d1 = "2024-05-20", d2 = "2024-05-21";
  const Case cases[] = {
      {"falling one threshold at a time", {{65, d1}, {58, d1}, {29, d1}, {8, d1}},
       {remaining_text(58), remaining_text(29), remaining_text(8)}, {60, 30, 10}},
      {"a drop past three thresholds is one message", {{65, d1}, {8, d1}}, {remaining_text(8)}, {60, 30, 10}},
      {"a threshold fires once a day", {{58, d1}, {57, d1}, {58, d1}, {31, d1}}, {remaining_text(58)}, {60}},
      {"spent at the first tick: one out-of-time message", {{0, d1}, {0, d1}, {-3, d1}}, {out}, {60, 30, 10, 5, 1}},
      {"a new day fires again", {{8, d1}, {8, d1}, {8, d2}, {4, d2}},
       {remaining_text(8), remaining_text(8), remaining_text(4)}, {60, 30, 10, 5}},
      {"unknown minutes change nothing, but a new day still forgets", {{50, d1}, {std::nullopt, d1}, {std::nullopt, d2}, {50, d2}},
       {remaining_text(50), remaining_text(50)}, {60}},
      {"at exactly a threshold it counts as reached", {{61, d1}, {60, d1}, {1, d1}}, {remaining_text(60), remaining_text(1)},
       {60, 30, 10, 5, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> titles, bodies;
    RemainingNotifier n([&](const QString& title, const QString& body) {
      titles.push_back(title.toStdString());
      bodies.push_back(body.toStdString());
    });
    for (const auto& t : c.ticks) n.tick(t.remaining, t.day);
    EXPECT_EQ(bodies, c.bodies) << c.name;
    EXPECT_EQ(n.announced(), c.announced) << c.name;
    for (const auto& t : titles) EXPECT_EQ(t, i18n::t("window_title")) << c.name;
  }
}

TEST(TrayNotifier, MessagesFollowTheActiveLanguage) {
  std::vector<std::string> bodies;
  RemainingNotifier n([&](const QString&, const QString& body) { bodies.push_back(body.toStdString()); });
  i18n::set_lang("ar");
  n.tick(8, "2024-05-20");
  i18n::set_lang("en");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("8"), std::string::npos);
  EXPECT_NE(bodies[0], remaining_text(8));  // the Arabic text, not the English one
}

TEST(TrayNotifier, AWarningNobodyTookIsGivenAgainAtTheNextTick) {
  // A warning counts as shown only once delivered: early in a login the notification service may
  // not answer yet, and a warning marked shown then would be lost for the day.
  test::LogCapture log;
  int calls = 0;
  bool up = false;
  std::vector<std::string> bodies;
  RemainingNotifier n(Deliver([&](const QString&, const QString& body) {
    ++calls;
    if (!up) throw std::runtime_error("no notification service");
    bodies.push_back(body.toStdString());
    return true;
  }));
  n.tick(25, "2024-05-20");
  n.tick(24, "2024-05-20");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.count("Tray notification failed: no notification service"), 2);
  EXPECT_TRUE(n.announced().empty());
  up = true;
  n.tick(23, "2024-05-20");
  n.tick(22, "2024-05-20");
  EXPECT_EQ(bodies, std::vector<std::string>{remaining_text(23)});
  EXPECT_EQ(n.announced(), (std::set<int>{60, 30}));

  // A surface that answers "not delivered" without throwing is retried the same way, silently.
  int refusals = 0;
  RemainingNotifier quiet(Deliver([&](const QString&, const QString&) { return ++refusals > 1; }));
  quiet.tick(9, "2024-05-20");
  EXPECT_TRUE(quiet.announced().empty());
  quiet.tick(9, "2024-05-20");
  EXPECT_EQ(quiet.announced(), (std::set<int>{60, 30, 10}));
  EXPECT_EQ(refusals, 2);
}

}  // namespace
}  // namespace hw::gui
