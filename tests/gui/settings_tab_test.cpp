// The Settings tab against a real ControlServer on a free loopback port over a temporary install:
// every privileged change with the right and a wrong password, what reaches config.json, the
// profile editors, the tick's refresh and the language pick.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

#include "support/fake_clock.h"
#include "crypto/password.h"
#include "control/server_harness.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "gui/style/style.h"
#include "gui/tabs/settings_tab.h"
#include "gui/widgets/text.h"
#include "gui/widgets/time_picker.h"
#include "settings_fixture.h"

namespace hw::test {
namespace {

using gui::ProfileBox;
using gui::SettingsTab;

constexpr const char* RIGHT_PW = "correct horse";
constexpr const char* WRONG_PW = "not the password";

class SettingsTabTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The tab talks to the port of the constants, as in the tray; here it is the test server's.
    port_env_ = std::make_unique<ScopedEnv>("HOURWARDEN_CONTROL_PORT", std::to_string(server_->port()).c_str());
    config::init_constants();
    gui_app();
    prefs_ = std::make_unique<TempDir>();
    use_test_catalog(prefs_->path());
  }
  void TearDown() override {
    tab_.reset();
    i18n::_reset_for_tests(std::nullopt);
    port_env_.reset();
    config::init_constants();
    ServerTest::TearDown();
  }

  std::filesystem::path config_file() const { return dir() / "config.json"; }
  void write_config(const Json& cfg) { write_text(config_file(), json::dump_file(cfg, 2)); }
  Json stored() const { return config::read_raw(config_file()); }

  // A configuration the tests start from: started, two distinct profiles, a blocklist, the
  // window-title switch on, and a key nobody here knows about.
  Json base_config() const {
    return Json::parse(R"({
      "mode": "normal",
      "ENFORCEMENT_STARTED": true,
      "DNS_BLOCKLIST": ["example.org"],
      "TRACK_WINDOW_TITLES": true,
      "DNS_STATS": true,
      "custom_key": {"kept": 1},
      "weekday": {"DAILY_LIMIT_HOURS": 6, "POMODORO_START": 50, "BLOCK_START": "21:30", "BLOCK_END": "06:45"},
      "weekend": {"DAILY_LIMIT_HOURS": 8, "POMODORO_START": null, "BLOCK_START": "23:00", "BLOCK_END": "08:00"}
    })");
  }

  SettingsTab& make_tab() {
    tab_ = std::make_unique<SettingsTab>([this] { ++saved_calls_; }, [this] { ++lang_calls_; });
    // Midday on a Wednesday: outside every block window and break the tests write, so Save and
    // Resume ask nothing more unless a test makes them.
    tab_->set_clock(&clock_);
    tab_->resize(900, 800);
    tab_->show();
    return *tab_;
  }

  static std::optional<std::string> box_text(const SeenModal& m) {
    if (m.kind != "box") return std::nullopt;
    return m.text.toStdString();
  }

  std::unique_ptr<ScopedEnv> port_env_;
  std::unique_ptr<TempDir> prefs_;
  std::unique_ptr<SettingsTab> tab_;
  hw::test::FakeClock clock_{hw::test::local_time(2026, 12, 16, 12, 0)};
  int saved_calls_ = 0;
  int lang_calls_ = 0;
};

// --- Every privileged change, with the right and a wrong password -----------------------------

struct Change {
  const char* name;
  Json initial_paused;                             // `paused` in config.json before the change
  std::function<void(SettingsTab&)> edit;          // what the user changes on the tab first
  std::function<void(SettingsTab&)> press;         // the button
  bool is_password_change;
  const char* success_key;
  std::function<void(const Json& cfg)> check_applied;  // config.json after a successful change
};

std::vector<Change> changes() {
  return {
      {"save", false,
       [](SettingsTab& t) {
         t.weekday_box->limit->setValue(3);
         // Not minute 0: at the fixture's noon that break would be under way, and Save would ask first.
         t.weekday_box->pomo->setValue(30);
         t.weekend_box->start->setTime(QStringLiteral("22:15"));
         t.mode_box->setCurrentIndex(t.mode_box->findData(QStringLiteral("fullscreen")));
       },
       [](SettingsTab& t) { t.btn_save->click(); }, false, "msg_saved",
       [](const Json& cfg) {
         EXPECT_EQ(cfg["mode"], "fullscreen");
         EXPECT_EQ(cfg["weekday"], Json::parse(R"({"DAILY_LIMIT_HOURS": 3, "POMODORO_START": 30,
                                                   "BLOCK_START": "21:30", "BLOCK_END": "06:45"})"));
         EXPECT_EQ(cfg["weekend"], Json::parse(R"({"DAILY_LIMIT_HOURS": 8, "POMODORO_START": null,
                                                   "BLOCK_START": "22:15", "BLOCK_END": "08:00"})"));
         // What the tab does not edit stays as stored.
         EXPECT_EQ(cfg["DNS_BLOCKLIST"], Json::array({"example.org"}));
         EXPECT_EQ(cfg["TRACK_WINDOW_TITLES"], true);
         EXPECT_EQ(cfg["DNS_STATS"], true);
         EXPECT_EQ(cfg["custom_key"], Json::parse(R"({"kept": 1})"));
         EXPECT_EQ(cfg["ENFORCEMENT_STARTED"], true);
       }},
      {"pause", false, nullptr, [](SettingsTab& t) { t.btn_svc_stop->click(); }, false, "msg_paused",
       [](const Json& cfg) { EXPECT_EQ(cfg["paused"], true); }},
      {"resume", true, nullptr, [](SettingsTab& t) { t.btn_svc_start->click(); }, false, "msg_resumed",
       [](const Json& cfg) { EXPECT_EQ(cfg["paused"], false); }},
      {"change_password", false, nullptr, [](SettingsTab& t) { t.btn_pw->click(); }, true, "msg_pw_updated",
       nullptr},
  };
}

TEST_F(SettingsTabTest, EveryPrivilegedChangeReachesTheServiceOnlyWithTheRightPassword) {
  set_password(RIGHT_PW);
  for (const Change& c : changes()) {
    for (const bool right : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (right ? " / right password" : " / wrong password"));
      Json initial = base_config();
      initial["paused"] = c.initial_paused;
      write_config(initial);
      saved_calls_ = 0;
      SettingsTab& tab = make_tab();
      if (c.edit) c.edit(tab);

      const char* typed = right ? RIGHT_PW : WRONG_PW;
      ModalDriver driver;
      if (c.is_password_change) {
        driver.then(ModalDriver::type(typed))          // current password
            .then(ModalDriver::type("brand new"))      // new
            .then(ModalDriver::type("brand new"));     // again
      } else {
        driver.then(ModalDriver::type(typed));
      }
      driver.then(ModalDriver::ok());
      c.press(tab);

      ASSERT_TRUE(driver.all_used());
      const auto& seen = driver.seen();
      ASSERT_FALSE(seen.empty());
      const SeenModal& result = seen.back();
      ASSERT_EQ(result.kind, "box");
      if (right) {
        EXPECT_EQ(result.title, "OK");
        EXPECT_EQ(result.icon, QMessageBox::Information);
        EXPECT_EQ(result.text, tq(c.success_key));
        EXPECT_EQ(saved_calls_, 1);
        if (c.check_applied) c.check_applied(stored());
      } else {
        EXPECT_EQ(result.title, "Failed");
        EXPECT_EQ(result.icon, QMessageBox::Warning);
        EXPECT_EQ(result.text, hw::gui::tr_key("error_invalid_password"));  // the service's error in the tray's words
        EXPECT_EQ(saved_calls_, 0);
        EXPECT_EQ(stored(), initial) << "a refused change left config.json as it was";
      }
      if (c.is_password_change) {
        auto record = crypto::load_secret();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(crypto::verify_password("brand new", *record), right);
        EXPECT_EQ(crypto::verify_password(RIGHT_PW, *record), !right);
        if (right) {
          // Back to the known password for the next round.
          crypto::save_secret(crypto::hash_password(RIGHT_PW));
        }
      }
      // Every password prompt was masked; the control password is asked under its own title.
      for (const SeenModal& m : seen) {
        if (m.kind == "input") EXPECT_TRUE(m.masked) << m.title.toStdString();
      }
      EXPECT_EQ(seen[0].title, c.is_password_change ? tq("dlg_cur_pw") : tq("dlg_auth"));
    }
  }
}

TEST_F(SettingsTabTest, CancelledPromptsSendNothingAndShowNothing) {
  set_password(RIGHT_PW);
  const Json initial = base_config();
  write_config(initial);
  SettingsTab& tab = make_tab();
  tab.weekday_box->limit->setValue(1);

  struct Case {
    const char* name;
    std::function<void()> press;
    std::vector<ModalDriver::Handler> answers;
    size_t prompts;
  };
  const std::vector<Case> cases = {
      {"save", [&] { tab.btn_save->click(); }, {ModalDriver::cancel()}, 1},
      {"pause", [&] { tab.btn_svc_stop->click(); }, {ModalDriver::cancel()}, 1},
      {"resume", [&] { tab.btn_svc_start->click(); }, {ModalDriver::cancel()}, 1},
      {"password: current cancelled", [&] { tab.btn_pw->click(); }, {ModalDriver::cancel()}, 1},
      {"password: new cancelled", [&] { tab.btn_pw->click(); },
       {ModalDriver::type(RIGHT_PW), ModalDriver::cancel()}, 2},
      {"password: new left empty", [&] { tab.btn_pw->click(); },
       {ModalDriver::type(RIGHT_PW), ModalDriver::type("")}, 2},
      {"password: confirmation cancelled", [&] { tab.btn_pw->click(); },
       {ModalDriver::type(RIGHT_PW), ModalDriver::type("next"), ModalDriver::cancel()}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModalDriver driver;
    for (const auto& a : c.answers) driver.then(a);
    c.press();
    EXPECT_TRUE(driver.all_used());
    EXPECT_EQ(driver.seen().size(), c.prompts) << "no box after a cancel";
    for (const SeenModal& m : driver.seen()) EXPECT_EQ(m.kind, "input");
    EXPECT_EQ(stored(), initial);
    auto record = crypto::load_secret();
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(crypto::verify_password(RIGHT_PW, *record));
  }
  EXPECT_EQ(saved_calls_, 0);
}

TEST_F(SettingsTabTest, ChangesThatBiteAtOnceSayWhatHappensAndAskFirst) {
  set_password(RIGHT_PW);
  struct Case {
    const char* name;
    int hour, minute;                           // the clock; weekdays: window 21:30-06:45, break at :50
    bool paused;                                // before the press
    std::function<void(SettingsTab&)> edit;
    std::function<void(SettingsTab&)> press;
    const char* says;                           // the key whose text the question carries
    bool yes;
    std::function<void(const Json&)> check;     // the stored configuration afterwards
  };
  const std::vector<Case> cases = {
      {"a 0-hour limit, declined", 12, 0, false, [](SettingsTab& t) { t.weekday_box->limit->setValue(0); },
       [](SettingsTab& t) { t.btn_save->click(); }, "welcome_now_limit", false,
       [](const Json& cfg) { EXPECT_EQ(cfg["weekday"]["DAILY_LIMIT_HOURS"], 6); }},
      {"a 0-hour limit, confirmed", 12, 0, false, [](SettingsTab& t) { t.weekday_box->limit->setValue(0); },
       [](SettingsTab& t) { t.btn_save->click(); }, "welcome_now_limit", true,
       [](const Json& cfg) { EXPECT_EQ(cfg["weekday"]["DAILY_LIMIT_HOURS"], 0) << "shown and stored as 0"; }},
      {"a block window moved over now", 12, 0, false,
       [](SettingsTab& t) { t.weekday_box->start->setTime("11:00"); }, [](SettingsTab& t) { t.btn_save->click(); },
       "welcome_now_block", false, [](const Json& cfg) { EXPECT_EQ(cfg["weekday"]["BLOCK_START"], "21:30"); }},
      {"resume inside the block window", 23, 0, true, [](SettingsTab&) {},
       [](SettingsTab& t) { t.btn_svc_start->click(); }, "welcome_now_block", false,
       [](const Json& cfg) { EXPECT_EQ(cfg["paused"], true); }},
      {"resume inside the break, confirmed", 12, 55, true, [](SettingsTab&) {},
       [](SettingsTab& t) { t.btn_svc_start->click(); }, "welcome_now_pomodoro", true,
       [](const Json& cfg) { EXPECT_EQ(cfg["paused"], false); }},
      {"resume with nothing due asks nothing more", 12, 0, true, [](SettingsTab&) {},
       [](SettingsTab& t) { t.btn_svc_start->click(); }, nullptr, true,
       [](const Json& cfg) { EXPECT_EQ(cfg["paused"], false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json initial = base_config();
    initial["paused"] = c.paused;
    write_config(initial);
    clock_.set(hw::test::local_time(2026, 12, 16, c.hour, c.minute));
    SettingsTab& tab = make_tab();
    c.edit(tab);
    ModalDriver driver;
    if (c.says) driver.then(ModalDriver::press(c.yes ? QMessageBox::Yes : QMessageBox::No));
    if (c.yes) driver.then(ModalDriver::type(RIGHT_PW)).then(ModalDriver::ok());
    c.press(tab);
    EXPECT_TRUE(driver.all_used());
    ASSERT_FALSE(driver.seen().empty());
    if (c.says) {
      EXPECT_EQ(driver.seen()[0].kind, "box");
      EXPECT_TRUE(driver.seen()[0].text.contains(tq(c.says))) << driver.seen()[0].text.toStdString();
      if (!c.yes) EXPECT_EQ(driver.seen().size(), 1u) << "declined: no password asked, nothing sent";
    }
    c.check(stored());
  }
}

TEST_F(SettingsTabTest, PasswordDialogsAreTitledAndMismatchSendsNothing) {
  set_password(RIGHT_PW);
  write_config(base_config());
  SettingsTab& tab = make_tab();
  ModalDriver driver;
  driver.then(ModalDriver::type(RIGHT_PW))
      .then(ModalDriver::type("first"))
      .then(ModalDriver::type("second"))
      .then(ModalDriver::ok());
  tab.btn_pw->click();
  ASSERT_TRUE(driver.all_used());
  const auto& seen = driver.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].title, tq("dlg_cur_pw"));
  EXPECT_EQ(seen[1].title, tq("dlg_new_pw_title"));
  EXPECT_EQ(seen[1].text, tq("dlg_new_pw_label"));
  EXPECT_EQ(seen[2].title, tq("dlg_confirm_title"));
  EXPECT_EQ(seen[2].text, tq("dlg_reenter"));
  EXPECT_EQ(seen[3].title, "Failed");
  EXPECT_EQ(seen[3].text, tq("dlg_pw_mismatch"));
  auto record = crypto::load_secret();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(crypto::verify_password(RIGHT_PW, *record)) << "a mismatch sends nothing";
  EXPECT_EQ(saved_calls_, 0);
}

TEST_F(SettingsTabTest, FirstPasswordIsSetWithoutAskingACurrentOne) {
  write_config(base_config());
  ASSERT_FALSE(crypto::load_secret().has_value());
  SettingsTab& tab = make_tab();
  ModalDriver driver;
  driver.then(ModalDriver::type("first one")).then(ModalDriver::type("first one")).then(ModalDriver::ok());
  tab.btn_pw->click();
  ASSERT_TRUE(driver.all_used());
  const auto& seen = driver.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].title, tq("dlg_new_pw_title")) << "no current password is asked";
  EXPECT_EQ(seen[2].title, "OK");
  EXPECT_EQ(seen[2].text, tq("msg_pw_updated"));
  auto record = crypto::load_secret();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(crypto::verify_password("first one", *record));
  EXPECT_EQ(saved_calls_, 1);
}

TEST_F(SettingsTabTest, UnreachableServiceFailsWithTheClientsText) {
  write_config(base_config());
  SettingsTab& tab = make_tab();
  server_->stop();
  server_.reset();

  // A password change asks no current password when the status request goes unanswered, and
  // set_password then fails with the client's text; a pause fails the same way.
  ModalDriver driver;
  driver.then(ModalDriver::type("x")).then(ModalDriver::type("x")).then(ModalDriver::ok());
  tab.btn_pw->click();
  driver.then(ModalDriver::type(RIGHT_PW)).then(ModalDriver::ok());
  tab.btn_svc_stop->click();
  ASSERT_TRUE(driver.all_used());
  const auto& seen = driver.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].title, tq("dlg_new_pw_title"));
  for (size_t i : {2u, 4u}) {
    EXPECT_EQ(seen[i].title, "Failed");
    EXPECT_EQ(seen[i].text, tq("setup_svc_unreachable"));  // what to do, not the socket's reason
  }
  EXPECT_EQ(saved_calls_, 0);
}

TEST_F(SettingsTabTest, SaveSendsTheBlocklistAndTitleSwitchAsStoredAtThatMoment) {
  set_password(RIGHT_PW);
  write_config(base_config());
  SettingsTab& tab = make_tab();
  // Another tab saves a new blocklist and turns the title switch off after this tab was built.
  Json later = base_config();
  later["DNS_BLOCKLIST"] = Json::array({"a.example", "b.example"});
  later["TRACK_WINDOW_TITLES"] = false;
  write_config(later);

  ModalDriver driver;
  driver.then(ModalDriver::type(RIGHT_PW)).then(ModalDriver::ok());
  tab.btn_save->click();
  ASSERT_TRUE(driver.all_used());
  ASSERT_EQ(driver.seen().back().title, "OK");
  const Json cfg = stored();
  EXPECT_EQ(cfg["DNS_BLOCKLIST"], Json::array({"a.example", "b.example"}));
  EXPECT_EQ(cfg["TRACK_WINDOW_TITLES"], false);
}

TEST_F(SettingsTabTest, ServiceRefusalOfTheConfigurationIsShown) {
  set_password(RIGHT_PW);
  Json cfg = base_config();
  cfg["DNS_BLOCKLIST"] = Json::array({5});  // written by hand; the service refuses it
  write_config(cfg);
  SettingsTab& tab = make_tab();
  ModalDriver driver;
  driver.then(ModalDriver::type(RIGHT_PW)).then(ModalDriver::ok());
  tab.btn_save->click();
  ASSERT_TRUE(driver.all_used());
  EXPECT_EQ(driver.seen().back().title, "Failed");
  EXPECT_EQ(driver.seen().back().text, "invalid entry (not a string): 5");
  EXPECT_EQ(stored(), cfg);
}

// --- The profile editors -----------------------------------------------------------------------

TEST_F(SettingsTabTest, ProfileBoxShowsStoredValuesAndGivesThemBack) {
  gui_app();
  struct Case {
    const char* name;
    const char* profile;
    int limit;
    int pomo;
    const char* start;
    const char* end;
    const char* values;
  };
  const Case cases[] = {
      {"all fields", R"({"DAILY_LIMIT_HOURS": 5, "POMODORO_START": 45, "BLOCK_START": "22:00", "BLOCK_END": "06:30"})",
       5, 45, "22:00", "06:30",
       R"({"DAILY_LIMIT_HOURS": 5, "POMODORO_START": 45, "BLOCK_START": "22:00", "BLOCK_END": "06:30"})"},
      {"no break stays none", R"({"DAILY_LIMIT_HOURS": 2, "POMODORO_START": null, "BLOCK_START": "20:00", "BLOCK_END": "07:00"})",
       2, -1, "20:00", "07:00",
       R"({"DAILY_LIMIT_HOURS": 2, "POMODORO_START": null, "BLOCK_START": "20:00", "BLOCK_END": "07:00"})"},
      {"break at the full hour is 0, not none", R"({"POMODORO_START": 0})", 0, 0, "20:00", "07:00",
       R"({"DAILY_LIMIT_HOURS": 0, "POMODORO_START": 0, "BLOCK_START": "20:00", "BLOCK_END": "07:00"})"},
      {"missing fields", "{}", 0, -1, "20:00", "07:00",
       R"({"DAILY_LIMIT_HOURS": 0, "POMODORO_START": null, "BLOCK_START": "20:00", "BLOCK_END": "07:00"})"},
      {"not an object", "\"text\"", 0, -1, "20:00", "07:00",
       R"({"DAILY_LIMIT_HOURS": 0, "POMODORO_START": null, "BLOCK_START": "20:00", "BLOCK_END": "07:00"})"},
      {"malformed times save as 00:00", R"({"DAILY_LIMIT_HOURS": 4, "POMODORO_START": 55, "BLOCK_START": "7:05", "BLOCK_END": 7})",
       4, 55, "00:00", "00:00",
       R"({"DAILY_LIMIT_HOURS": 4, "POMODORO_START": 55, "BLOCK_START": "00:00", "BLOCK_END": "00:00"})"},
      {"a fractional limit is cut", R"({"DAILY_LIMIT_HOURS": 2.9})", 2, -1, "20:00", "07:00",
       R"({"DAILY_LIMIT_HOURS": 2, "POMODORO_START": null, "BLOCK_START": "20:00", "BLOCK_END": "07:00"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileBox box(QStringLiteral("t"), Json::parse(c.profile));
    EXPECT_EQ(box.limit->value(), c.limit);
    EXPECT_EQ(box.pomo->value(), c.pomo);
    EXPECT_EQ(box.start->timeString(), c.start);
    EXPECT_EQ(box.end->timeString(), c.end);
    EXPECT_EQ(box.values(), Json::parse(c.values));
  }
}

TEST_F(SettingsTabTest, BreakBoxOffValueShowsTheOffTextAndIsTheFloor) {
  ProfileBox box(QStringLiteral("t"), Json::parse(R"({"POMODORO_START": null})"));
  box.show();
  EXPECT_EQ(box.pomo->text(), tq("pomo_off"));
  box.pomo->setValue(0);
  EXPECT_EQ(box.values()["POMODORO_START"], 0);
  box.pomo->stepDown();
  EXPECT_EQ(box.pomo->value(), gui::POMODORO_OFF);
  EXPECT_EQ(box.pomo->text(), tq("pomo_off"));
  box.pomo->stepDown();
  EXPECT_EQ(box.pomo->value(), gui::POMODORO_OFF) << "never below the off value";
  EXPECT_TRUE(box.values()["POMODORO_START"].is_null());
  box.limit->setValue(30);
  EXPECT_EQ(box.limit->value(), 24);
}

TEST_F(SettingsTabTest, TabIsFilledFromTheConfiguration) {
  struct Case {
    const char* name;
    Json mode;
    const char* shown;
  };
  const Case cases[] = {
      {"fullscreen", "fullscreen", "fullscreen"},
      {"unknown word", "kiosk", "normal"},
      {"not a text", 3, "normal"},
      {"absent", nullptr, "normal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = base_config();
    if (c.mode.is_null()) cfg.erase("mode");
    else cfg["mode"] = c.mode;
    write_config(cfg);
    SettingsTab& tab = make_tab();
    EXPECT_EQ(tab.mode_box->currentData().toString(), c.shown);
    EXPECT_EQ(tab.save_record()["mode"], c.shown);
    // The box shows the modes in the language and keeps the configuration's words behind them.
    ASSERT_EQ(tab.mode_box->count(), 2);
    EXPECT_EQ(tab.mode_box->itemData(0).toString(), "normal");
    EXPECT_EQ(tab.mode_box->itemData(1).toString(), "fullscreen");
    EXPECT_EQ(tab.mode_box->itemText(0), tq("mode_normal"));
    EXPECT_EQ(tab.mode_box->itemText(1), tq("mode_fullscreen"));
    EXPECT_EQ(tab.weekday_box->values(), cfg["weekday"]);
    EXPECT_EQ(tab.weekend_box->values(), cfg["weekend"]);
  }
}

// --- The tick --------------------------------------------------------------------------------

TEST_F(SettingsTabTest, OnlyTheControlThatAppliesNowShows) {
  Json cfg = base_config();
  cfg["ENFORCEMENT_STARTED"] = false;
  write_config(cfg);
  SettingsTab& tab = make_tab();
  EXPECT_FALSE(tab.btn_svc_start->isVisible());
  EXPECT_FALSE(tab.btn_svc_stop->isVisible());
  EXPECT_TRUE(tab.btn_pw->isVisible());

  // The user is mid-edit when the tick comes: the edit survives it.
  tab.weekday_box->limit->setValue(11);
  tab.mode_box->setCurrentIndex(tab.mode_box->findData(QStringLiteral("fullscreen")));
  const struct {
    const char* name;
    std::optional<Json> started;  // nothing: no config.json at all
    Json paused;                  // null: no `paused` member
    bool resume;
    bool pause;
  } steps[] = {
      {"started and running", Json(true), Json(false), false, true},
      {"started and paused", Json(true), Json(true), true, false},
      {"paused without a pause member is running", Json(true), Json(nullptr), false, true},
      {"back to waiting, paused", Json(false), Json(true), false, false},
      {"back to waiting, running", Json(false), Json(false), false, false},
      {"text false counts as started", Json("false"), Json(false), false, true},
      {"no file means started and running", std::nullopt, Json(nullptr), false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.started) {
      cfg["ENFORCEMENT_STARTED"] = *s.started;
      if (s.paused.is_null()) cfg.erase("paused");
      else cfg["paused"] = s.paused;
      write_config(cfg);
    } else {
      std::filesystem::remove(config_file());
    }
    tab.refresh_controls();
    EXPECT_EQ(tab.btn_svc_start->isVisible(), s.resume);
    EXPECT_EQ(tab.btn_svc_stop->isVisible(), s.pause);
    EXPECT_TRUE(tab.btn_pw->isVisible());
    EXPECT_EQ(tab.weekday_box->limit->value(), 11);
    EXPECT_EQ(tab.mode_box->currentData().toString(), "fullscreen");
  }
}

// The everyday actions are above the fold: at the window's default size the enforcement group
// is on screen without scrolling, and every spin box keeps its step buttons and its unit in the
// language.
TEST_F(SettingsTabTest, EverydayActionsComeFirstAndSpinBoxesStep) {
  for (const char* lang : {"en", "de", "ar", "ja"}) {
    SCOPED_TRACE(lang);
    i18n::set_lang(lang);
    Json cfg = base_config();
    cfg["paused"] = false;
    write_config(cfg);
    SettingsTab& tab = make_tab();
    tab.setStyleSheet(QString::fromStdString(gui::APP_STYLE()));
    tab.resize(820, 560);
    tab.show();
    QCoreApplication::processEvents();
    const QWidget* grp = tab.findChild<QWidget*>(QStringLiteral("grp_ctrl"));
    ASSERT_NE(grp, nullptr);
    const QRect ctrl(grp->mapTo(&tab, QPoint(0, 0)), grp->size());
    const QRect profile(tab.weekday_box->mapTo(&tab, QPoint(0, 0)), tab.weekday_box->size());
    EXPECT_LT(ctrl.bottom(), profile.top()) << "the enforcement group sits above the profiles";
    EXPECT_LE(ctrl.bottom(), 200) << "the enforcement group is near the top";
    for (QSpinBox* box : {tab.weekday_box->limit, tab.weekday_box->pomo}) {
      EXPECT_EQ(box->buttonSymbols(), QAbstractSpinBox::UpDownArrows) << box->objectName().toStdString();
    }
    // The unit comes from the language's own duration texts.
    tab.weekday_box->limit->setValue(5);
    EXPECT_EQ(tab.weekday_box->limit->text(), tq("rules_hours").replace(QStringLiteral("{hours}"), QStringLiteral("5")));
    tab.weekday_box->pomo->setValue(55);
    EXPECT_EQ(tab.weekday_box->pomo->text(), tq("dur_minutes").replace(QStringLiteral("{minutes}"), QStringLiteral("55")));
    // Step buttons and text fit: the widest value is not clipped by the buttons.
    for (QSpinBox* box : {tab.weekday_box->limit, tab.weekday_box->pomo}) {
      box->setValue(box->maximum() == 24 ? 24 : 59);
      QStyleOptionSpinBox opt;
      opt.initFrom(box);
      opt.subControls = QStyle::SC_SpinBoxEditField;
      const QRect field = box->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, box);
      EXPECT_GE(field.width(), box->fontMetrics().horizontalAdvance(box->text()))
          << box->objectName().toStdString() << ": " << box->text().toStdString();
    }
  }
  i18n::set_lang("en");
}

// --- Language -----------------------------------------------------------------------------------

TEST_F(SettingsTabTest, PickingALanguageSavesItAndRebuildsAfterThePickReturns) {
  write_config(base_config());
  SettingsTab& tab = make_tab();
  const auto& langs = i18n::SUPPORTED_LANGS();
  ASSERT_GE(langs.size(), 2u);
  ASSERT_EQ(tab.lang_box->count(), static_cast<int>(langs.size()));
  for (int i = 0; i < tab.lang_box->count(); ++i) {
    EXPECT_EQ(tab.lang_box->itemText(i).toStdString(), langs[i].second);
    EXPECT_EQ(tab.lang_box->itemData(i).toString().toStdString(), langs[i].first);
  }
  EXPECT_EQ(tab.lang_box->currentData().toString(), "en");
  EXPECT_EQ(lang_calls_, 0) << "filling the box is not a pick";

  const int de = tab.lang_box->findData(QStringLiteral("de"));
  ASSERT_GE(de, 0);
  // The callback deletes the tab, as the window's rebuild does; it must not run inside the pick.
  tab_.reset(new SettingsTab([] {}, [this] {
    ++lang_calls_;
    tab_.reset();
  }));
  tab_->show();
  tab_->lang_box->setCurrentIndex(de);
  EXPECT_EQ(lang_calls_, 0);
  ASSERT_TRUE(ModalDriver::wait_for([&] { return lang_calls_ == 1; }));
  EXPECT_EQ(tab_, nullptr);
  EXPECT_EQ(i18n::get_lang(), "de");
  EXPECT_EQ(config::read_raw(prefs_->path() / "prefs.json")["lang"], "de");
  // No password was asked and nothing was sent.
  EXPECT_EQ(stored(), base_config());

  // A later tab opens on the chosen language.
  SettingsTab& again = make_tab();
  EXPECT_EQ(again.lang_box->currentData().toString(), "de");
}

}  // namespace
}  // namespace hw::test

namespace hw::test {
namespace {

TEST_F(SettingsTabTest, UnwritablePreferenceStillSwitchesTheLanguageForThisRun) {
  write_config(base_config());
  // The prefs "folder" is a plain file, so writing prefs.json fails even for root.
  write_text(prefs_->path() / "blocked", "not a folder");
  use_test_catalog(prefs_->path() / "blocked");
  SettingsTab& tab = make_tab();
  const int de = tab.lang_box->findData(QStringLiteral("de"));
  ASSERT_GE(de, 0);
  tab.lang_box->setCurrentIndex(de);
  ASSERT_TRUE(ModalDriver::wait_for([&] { return lang_calls_ == 1; }));
  EXPECT_EQ(i18n::get_lang(), "de");
  EXPECT_EQ(log_->count_prefix("Failed to save language preference: "), 1);
}

}  // namespace
}  // namespace hw::test
