// The History tab over real stores in a temporary install: the day table and its selection, the
// per-application breakdown across the tick's live refresh, the bar chart's pixels, the CSV export
// through the real file dialog, the sampling note, and the window-title switch against a real
// control server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QDate>
#include <QToolTip>
#include <QHelpEvent>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "gui/style/palette.h"
#include "gui/tabs/app_breakdown.h"
#include "gui/tabs/history_tab.h"
#include "gui/widgets/check_row.h"
#include "gui/widgets/text.h"
#include "gui/widgets/locale_format.h"
#include "gui/widgets/usage_bar_chart.h"
#include "gui_support.h"
#include "history/app_usage_db.h"
#include "history/usage_db.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace hw::gui {
namespace {

namespace fs = std::filesystem;
using hw::json::Json;
using hw::test::ModalAnswerer;

constexpr const char* RIGHT_PW = "open sesame";

QColor token(const char* hex) { return QColor(QString::fromLatin1(hex)); }

std::string today() { return local_date(std::chrono::system_clock::now()); }

// "YYYY-MM-DD" of the day `back` days before today.
std::string days_ago(int back) {
  return local_date(std::chrono::system_clock::now() - std::chrono::hours(24) * back);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The text of every row's cells.
std::vector<std::vector<QString>> cells(const QTableWidget* t) {
  std::vector<std::vector<QString>> out;
  for (int r = 0; r < t->rowCount(); ++r) {
    std::vector<QString> row;
    for (int c = 0; c < t->columnCount(); ++c) row.push_back(t->item(r, c) ? t->item(r, c)->text() : QString("<none>"));
    out.push_back(row);
  }
  return out;
}

std::optional<QString> selected_first_cell(const QTableWidget* t) {
  const auto rows = t->selectionModel()->selectedRows();
  if (rows.size() != 1) return std::nullopt;
  return t->item(rows.first().row(), 0)->text();
}

// The stored day ("YYYY-MM-DD") of the selected row of the day table, which shows it in the language.
std::optional<QString> selected_day(const QTableWidget* t) {
  const auto rows = t->selectionModel()->selectedRows();
  if (rows.size() != 1) return std::nullopt;
  return t->item(rows.first().row(), 0)->data(Qt::UserRole).toString();
}

class HistoryTabTest : public hw::test::GuiServerTest {
 protected:
  void SetUp() override {
    GuiServerTest::SetUp();
    // The source tree's tables, so that texts are the real ones rather than their keys.
    i18n::Sources s;
    s.strings_dir = fs::path(HW_TEST_SOURCE_ROOT) / "data" / "shared" / "i18n" / "strings";
    const fs::path prefs = dir() / "prefs";
    s.user_prefs = [prefs] { return prefs / "prefs.json"; };
    s.install_prefs = prefs / "none" / "prefs.json";
    s.system_locale = [] { return std::string("en_US.UTF-8"); };
    i18n::_reset_for_tests(s);
    // The file dialog must be Qt's own widget, which the test can fill in and accept.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);

    usage_ = std::make_unique<history::UsageDB>(dir() / history::DB_NAME, &clock_);
    apps_ = std::make_unique<history::AppUsageDB>(dir() / history::APP_DB_NAME);
    titles_on(false);
  }
  void TearDown() override {
    tab_.reset();
    i18n::_reset_for_tests(std::nullopt);
    GuiServerTest::TearDown();
  }

  void titles_on(bool on) {
    Json cfg = config::defaults();
    cfg["TRACK_WINDOW_TITLES"] = on;
    write_config_file(cfg);
  }

  HistoryTab& tab() {
    if (!tab_) {
      tab_ = std::make_unique<HistoryTab>(usage_.get(), apps_.get(), [this] { return reason_; });
      tab_->resize(900, 900);
      tab_->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(tab_.get()));
    }
    return *tab_;
  }
  template <class W>
  W* find(const char* name) {
    W* w = tab().findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QTableWidget* days() { return find<QTableWidget>("dayTable"); }
  QTableWidget* app_rows() { return find<QTableWidget>("appsTable"); }
  QTableWidget* title_rows() { return find<QTableWidget>("titlesTable"); }
  QString label(const char* name) { return find<QLabel>(name)->text(); }

  void select_row(QTableWidget* t, const QString& first_cell) {
    for (int r = 0; r < t->rowCount(); ++r) {
      if (t->item(r, 0)->text() == first_cell || t->item(r, 0)->data(Qt::UserRole).toString() == first_cell) {
        // A click, as a person selects a row.
        const QRect rect = t->visualItemRect(t->item(r, 0));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, rect.center());
        return;
      }
    }
    ADD_FAILURE() << "no row " << first_cell.toStdString();
  }

  hw::test::FakeClock clock_{hw::test::local_time(2026, 12, 15, 21, 30, 5)};
  std::unique_ptr<history::UsageDB> usage_;
  std::unique_ptr<history::AppUsageDB> apps_;
  std::string reason_;
  std::unique_ptr<HistoryTab> tab_;
};

// --- The day table ------------------------------------------------------------------------------

TEST_F(HistoryTabTest, DayTableShowsEveryDayNewestFirst) {
  usage_->record("2026-12-13", 7199, 7200, "weekend");  // 119.98 min, limit 2 h
  usage_->record("2026-12-14", 59, std::nullopt, std::nullopt);
  usage_->record("2026-12-15", 3725, 0, "weekday");     // a 0-hour limit: the day ended at once
  usage_->record("2026-12-12", 9000, 5400, "weekend");  // 1.5 h shows as 1
  const QString stamp = QString::fromStdString(*usage_->fetch_day("2026-12-15")->updated_at);

  // The time stamp as stored is local time without a zone.
  ASSERT_TRUE(stamp.startsWith("2026-12-15T21:30")) << stamp.toStdString();
  // Durations, dates, the profile and the time stamp in the language: American English first.
  const std::vector<std::vector<QString>> expected = {
      {"12/15/26", "1 h 2 min", "0 min", tr_key("weekday"), "12/15/26 9:30 PM"},
      {"12/14/26", "0 min", "", "", "12/15/26 9:30 PM"},
      {"12/13/26", "1 h 59 min", "2 h", tr_key("weekend"), "12/15/26 9:30 PM"},
      {"12/12/26", "2 h 30 min", "1 h 30 min", tr_key("weekend"), "12/15/26 9:30 PM"},
  };
  std::vector<std::vector<QString>> shown = cells(days());
  // Qt's locale data writes an ordinary or a narrow space before PM, by version.
  for (auto& row : shown) row[4].replace(QChar(0x202f), QChar(' '));
  ASSERT_EQ(shown, expected);
  EXPECT_EQ(days()->item(0, 0)->textAlignment(), int(Qt::AlignLeft | Qt::AlignVCenter));
  for (int c = 1; c < 5; ++c) EXPECT_EQ(days()->item(0, c)->textAlignment(), int(Qt::AlignCenter)) << c;
  // Today is not in this history: the most recent day is selected and shown below.
  EXPECT_EQ(tab().selected_date(), "2026-12-15");
  EXPECT_EQ(selected_day(days()), "2026-12-15");
  EXPECT_EQ(label("breakdownHeading"), tr_key("tab_apps") + QString::fromUtf8(" — 12/15/26"));

  // German: day before month, its own units and clock.
  i18n::set_lang("de");
  tab_.reset();
  const std::vector<QString> first = cells(days())[0];
  EXPECT_EQ(first, (std::vector<QString>{"15.12.26", "1 Std. 2 Min.", "0 Min.", tr_key("weekday"), "15.12.26 21:30"}));
  EXPECT_EQ(cells(days())[3][2], "1 Std. 30 Min.");
  EXPECT_EQ(label("breakdownHeading"), tr_key("tab_apps") + QString::fromUtf8(" — 15.12.26"));
  // Picking a day still finds its stored date.
  select_row(days(), "13.12.26");
  EXPECT_EQ(tab().selected_date(), "2026-12-13");
  i18n::set_lang("en");
}

TEST_F(HistoryTabTest, EmptyHistoryShowsTodayAndNoData) {
  EXPECT_EQ(days()->rowCount(), 0);
  EXPECT_EQ(tab().selected_date(), QString::fromStdString(today()));
  EXPECT_TRUE(find<UsageBarChart>("usageBarChart")->points().empty());
  EXPECT_EQ(label("breakdownHeading"), tr_key("tab_apps") + QString::fromUtf8(" — ") + format_date_text(QString::fromStdString(today())));
  EXPECT_EQ(app_rows()->rowCount(), 0);
  EXPECT_EQ(label("titlesLabel"), tr_key("titles_none"));
}

TEST_F(HistoryTabTest, SelectedDaySurvivesRefreshesUntilItDisappears) {
  for (int back = 0; back < 3; ++back) usage_->record(days_ago(back), 600 * (back + 1), 3600, "weekday");
  const QString middle = QString::fromStdString(days_ago(1));
  apps_->bump_app(days_ago(1), "editor", std::string("/usr/bin/editor"), 90);
  ASSERT_EQ(tab().selected_date(), QString::fromStdString(today()));

  select_row(days(), middle);
  ASSERT_EQ(tab().selected_date(), middle);
  EXPECT_EQ(cells(app_rows()), (std::vector<std::vector<QString>>{{"editor", "/usr/bin/editor", "1 min 30 s"}}));

  // A new day arrives and the sampler adds seconds: the user's day stays chosen.
  usage_->record(days_ago(-1), 60, 3600, "weekday");
  apps_->bump_app(days_ago(1), "editor", std::string("/usr/bin/editor"), 30);
  struct Step {
    const char* name;
    void (HistoryTab::*run)();
  };
  for (const Step& s : {Step{"live refresh", &HistoryTab::refresh_live}, Step{"full refresh", &HistoryTab::refresh}}) {
    SCOPED_TRACE(s.name);
    (tab().*s.run)();
    EXPECT_EQ(tab().selected_date(), middle);
    EXPECT_EQ(selected_day(days()), middle);
    EXPECT_THAT(label("breakdownHeading").toStdString(), ::testing::EndsWith(format_date_text(middle).toStdString()));
    EXPECT_EQ(cells(app_rows()), (std::vector<std::vector<QString>>{{"editor", "/usr/bin/editor", "2 min"}}));
  }
  EXPECT_EQ(days()->rowCount(), 4);

  // The button does the same full reload.
  QTest::mouseClick(find<QPushButton>("btn_refresh"), Qt::LeftButton);
  EXPECT_EQ(tab().selected_date(), middle);

  // The day vanishes from the history (a new store file without it): the most recent day takes over.
  fs::remove(usage_->db_path());
  history::UsageDB fresh(usage_->db_path(), &clock_);
  for (int back : {0, 2, -1}) fresh.record(days_ago(back), 60, 3600, "weekday");
  tab().refresh();
  EXPECT_EQ(tab().selected_date(), QString::fromStdString(days_ago(-1)));
  EXPECT_EQ(selected_day(days()), QString::fromStdString(days_ago(-1)));
  EXPECT_THAT(label("breakdownHeading").toStdString(),
              ::testing::EndsWith(format_date_text(QString::fromStdString(days_ago(-1))).toStdString()));
}

TEST_F(HistoryTabTest, ChartGetsTheFourteenMostRecentDaysOldestFirst) {
  // 20 days, 2026-11-26 .. 2026-12-15, minutes equal to the day of the month.
  std::vector<std::string> dates;
  for (int i = 0; i < 20; ++i) {
    const std::string d = local_date(hw::test::local_time(2026, 11, 26, 12) + std::chrono::hours(24) * i);
    dates.push_back(d);
    usage_->record(d, (std::stoi(d.substr(8)) * 60) + 59, i % 2 ? std::optional<long long>(7200 + 30) : std::nullopt,
                   "weekday");
  }
  std::vector<ChartPoint> expected;
  for (int i = 6; i < 20; ++i) {
    const long long limit = i % 2 ? 120 : 0;
    expected.push_back({QString::fromStdString(dates[i]), std::stoi(dates[i].substr(8)), limit});
  }
  EXPECT_EQ(find<UsageBarChart>("usageBarChart")->points(), expected);
}

// --- The breakdown --------------------------------------------------------------------------------

TEST_F(HistoryTabTest, BreakdownKeepsTheChosenApplicationAcrossLiveRefresh) {
  titles_on(true);
  const std::string d = today();
  apps_->bump_app(d, "browser", std::string("/usr/bin/browser"), 300);
  apps_->bump_app(d, "editor", std::string("/usr/bin/editor"), 200);
  apps_->bump_app(d, "terminal", std::nullopt, 100);
  apps_->bump_window(d, "editor", "notes.txt", 150);
  apps_->bump_window(d, "editor", "todo.md", 50);
  apps_->bump_window(d, "browser", "News", 300);

  // The busiest application is chosen first.
  EXPECT_EQ(selected_first_cell(app_rows()), "browser");
  EXPECT_EQ(label("titlesLabel"), tr_key("titles_for", {{"app", "browser"}}));

  select_row(app_rows(), "editor");
  const std::vector<std::vector<QString>> editor_titles = {{"notes.txt", "2 min 30 s"}, {"todo.md", "0 min 50 s"}};
  EXPECT_EQ(cells(title_rows()), editor_titles);
  EXPECT_EQ(label("titlesLabel"), tr_key("titles_for", {{"app", "editor"}}));

  // The sampler moves the terminal to the top and the editor to the bottom.
  apps_->bump_app(d, "editor", std::string("/usr/bin/editor"), 10);
  apps_->bump_app(d, "terminal", std::nullopt, 250);
  tab().refresh_live();
  const std::vector<std::vector<QString>> apps_now = {
      {"terminal", "", "5 min 50 s"}, {"browser", "/usr/bin/browser", "5 min"}, {"editor", "/usr/bin/editor", "3 min 30 s"}};
  ASSERT_EQ(cells(app_rows()), apps_now);
  EXPECT_EQ(selected_first_cell(app_rows()), "editor");
  ASSERT_EQ(cells(title_rows()), editor_titles);
  EXPECT_EQ(app_rows()->item(2, 2)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
  EXPECT_EQ(title_rows()->item(0, 1)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));

  // Recording switched off elsewhere: the titles are hidden, not gone.
  titles_on(false);
  tab().refresh_live();
  EXPECT_EQ(label("titlesLabel"), tr_key("titles_none"));
  EXPECT_EQ(title_rows()->rowCount(), 0);
  EXPECT_EQ(apps_->fetch_windows(d, "editor").size(), 2u);
  titles_on(true);
  tab().refresh_live();
  EXPECT_EQ(cells(title_rows()), editor_titles);

  // An application without titles.
  select_row(app_rows(), "terminal");
  EXPECT_EQ(label("titlesLabel"), tr_key("titles_none"));
  EXPECT_EQ(title_rows()->rowCount(), 0);

  // Another day without the chosen application: its busiest one is chosen.
  apps_->bump_app("2026-01-02", "mail", std::nullopt, 5);
  apps_->bump_app("2026-01-02", "chat", std::nullopt, 50);
  find<AppBreakdown>("appBreakdown")->show_date("2026-01-02");
  EXPECT_EQ(selected_first_cell(app_rows()), "chat");

  // The name and time columns follow their contents after every reload.
  const QString long_name = "an-application-with-a-rather-long-name";
  apps_->bump_app("2026-01-02", long_name.toStdString(), std::nullopt, 40 * 3600);
  find<AppBreakdown>("appBreakdown")->reload();
  QApplication::processEvents();
  const QFontMetrics fm(app_rows()->font());
  EXPECT_GE(app_rows()->columnWidth(0), fm.horizontalAdvance(long_name));
  EXPECT_GE(app_rows()->columnWidth(2), fm.horizontalAdvance(_duration_text(40 * 3600)));
}

// Arabic lays the tab out right to left: the busiest application is still chosen with its titles,
// and program paths, titles and the date read as written rather than reordered around their
// slashes and dashes.
TEST_F(HistoryTabTest, RightToLeftKeepsTheChoiceAndTheWrittenOrder) {
  titles_on(true);
  const std::string d = today();
  apps_->bump_app(d, "browser", std::string("/usr/lib/browser/browser"), 300);
  apps_->bump_window(d, "browser", "(3) Inbox - Mail", 300);
  usage_->record(d, 600, std::nullopt, std::nullopt);
  usage_->record(days_ago(1), 900, std::nullopt, std::nullopt);
  QApplication::setLayoutDirection(Qt::RightToLeft);
  struct Restore {
    ~Restore() { QApplication::setLayoutDirection(Qt::LeftToRight); }
  } restore;
  EXPECT_EQ(selected_day(days()), QString::fromStdString(d));
  EXPECT_EQ(selected_first_cell(app_rows()), "browser");
  EXPECT_EQ(label("titlesLabel"), tr_key("titles_for", {{"app", "browser"}}));
  ASSERT_EQ(title_rows()->rowCount(), 1);
  // Each outside text is an isolated run of its own direction inside the right-to-left row.
  EXPECT_EQ(app_rows()->item(0, 1)->text(), QString::fromUtf8("\u2066/usr/lib/browser/browser\u2069"));
  EXPECT_EQ(title_rows()->item(0, 0)->text(), QString::fromUtf8("\u2068(3) Inbox - Mail\u2069"));
  // The date in the language's form, isolated in the direction of its own first letter.
  EXPECT_TRUE(label("breakdownHeading")
                  .endsWith(QString::fromUtf8("\u2068") + format_date_text(QString::fromStdString(d)) + QString::fromUtf8("\u2069")))
      << label("breakdownHeading").toStdString();
}

TEST_F(HistoryTabTest, DurationTexts) {
  const std::vector<std::pair<long long, const char*>> cases = {
      {3725, "1 h 2 min"}, {59, "0 min 59 s"}, {0, "0 min"},           {429, "7 min 9 s"},  {120, "2 min"},
      {3600, "1 h"},       {3599, "59 min 59 s"}, {36000 + 300, "10 h 5 min"}, {2 * 86400, "48 h"}, {-5, "0 min"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(_duration_text(seconds), text) << seconds;
}

TEST_F(HistoryTabTest, SamplingNoteNamesTheReason) {
  struct Case {
    std::string reason;
    bool shown;
    QString text;
  };
  const std::vector<Case> cases = {
      {"wayland_unsupported", true, tr_key("sampling_wayland_unsupported")},
      {"gnome_extension_inactive", true, tr_key("sampling_gnome_extension_inactive")},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    reason_ = c.reason;
    tab().refresh_live();
    QLabel* note = find<QLabel>("samplingNote");
    EXPECT_EQ(note->isVisible(), c.shown);
    if (c.shown) {
      EXPECT_EQ(note->text(), c.text);
      EXPECT_NE(note->text().toStdString(), "sampling_" + c.reason) << "a real text, not its key";
    }
  }
}

// --- The window-title switch ------------------------------------------------------------------------

TEST_F(HistoryTabTest, TitleSwitchGoesThroughThePassword) {
  set_password(RIGHT_PW);
  const std::string d = today();
  apps_->bump_app(d, "editor", std::string("/usr/bin/editor"), 60);
  apps_->bump_window(d, "editor", "secret plans", 60);
  const Json initial = config_file();

  struct Case {
    const char* name;
    std::vector<ModalAnswerer::Handler> answers;
    std::vector<QString> titles;  // the dialogs expected, in order
    QString box_text;             // the warning's text, when one shows
    bool stored;                  // the switch is on in config.json afterwards
    bool stop_server = false;
  };
  const std::vector<Case> cases = {
      {"cancelled prompt", {hw::test::reject_dialog()}, {tr_key("dlg_auth")}, {}, false},
      {"wrong password",
       {hw::test::type_and_accept("guess"), hw::test::press(QMessageBox::Ok)},
       {tr_key("dlg_auth"), tr_key("track_titles_group")},
       tr_key("error_invalid_password"),
       false},
      {"right password", {hw::test::type_and_accept(RIGHT_PW)}, {tr_key("dlg_auth")}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config_file(initial);
    tab_.reset();
    const int reloads_before = reloads_;
    CheckRow* sw = find<CheckRow>("titlesSwitch");
    ASSERT_FALSE(sw->isChecked());
    ASSERT_EQ(label("titlesLabel"), tr_key("titles_none"));

    ModalAnswerer answers;
    for (const auto& h : c.answers) answers.then(h);
    QTest::mouseClick(sw->box, Qt::LeftButton);

    EXPECT_TRUE(answers.unexpected.empty());
    ASSERT_EQ(answers.seen.size(), c.titles.size());
    for (size_t i = 0; i < c.titles.size(); ++i) EXPECT_EQ(answers.seen[i].title, c.titles[i]);
    if (!c.box_text.isEmpty()) {
      EXPECT_EQ(answers.seen.back().text, c.box_text);
      EXPECT_EQ(answers.seen.back().icon, QMessageBox::Warning);
    }
    EXPECT_EQ(sw->isChecked(), c.stored);
    EXPECT_EQ(config_file()["TRACK_WINDOW_TITLES"], c.stored);
    if (c.stored) {
      EXPECT_EQ(reloads_, reloads_before + 1);
      // Everything else of the configuration went back as it was.
      Json rest = config_file();
      rest.erase("TRACK_WINDOW_TITLES");
      Json before = initial;
      before.erase("TRACK_WINDOW_TITLES");
      for (auto it = before.begin(); it != before.end(); ++it) EXPECT_EQ(rest[it.key()], it.value()) << it.key();
      // The panel reloaded: the stored titles show again.
      EXPECT_EQ(label("titlesLabel"), tr_key("titles_for", {{"app", "editor"}}));
      EXPECT_EQ(cells(title_rows()), (std::vector<std::vector<QString>>{{"secret plans", "1 min"}}));
    } else {
      EXPECT_EQ(reloads_, reloads_before) << "nothing was saved";
      EXPECT_EQ(config_file(), initial);
      EXPECT_EQ(title_rows()->rowCount(), 0);
    }
  }

  // Turning it off again with the service gone: the failure is shown and the switch stays on.
  tab_.reset();
  stop_server();
  CheckRow* sw = find<CheckRow>("titlesSwitch");
  ASSERT_TRUE(sw->isChecked());
  ModalAnswerer answers;
  answers.then(hw::test::type_and_accept(RIGHT_PW)).then(hw::test::press(QMessageBox::Ok));
  QTest::mouseClick(sw->box, Qt::LeftButton);
  ASSERT_EQ(answers.seen.size(), 2u);
  EXPECT_EQ(answers.seen[1].title, tr_key("track_titles_group"));
  EXPECT_FALSE(answers.seen[1].text.isEmpty());
  EXPECT_TRUE(sw->isChecked());
  EXPECT_EQ(config_file()["TRACK_WINDOW_TITLES"], true);
}

// --- The export ---------------------------------------------------------------------------------------

struct DialogSeen {
  QString title;
  QStringList filters;
  QStringList proposed;
  bool save_mode = false;
};

ModalAnswerer::Handler choose_file(const QString& path, DialogSeen* seen) {
  return [path, seen](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(d, nullptr) << "expected a file dialog, got " << w->metaObject()->className();
    seen->title = d->windowTitle();
    seen->filters = d->nameFilters();
    seen->proposed = d->selectedFiles();
    seen->save_mode = d->acceptMode() == QFileDialog::AcceptSave;
    // Typed into the name field, as a person does; selectFile() leaves a focused field alone.
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr) << "Qt's own file dialog has a name field";
    name->setText(path);
    static_cast<QDialog*>(d)->accept();  // QFileDialog's own accept, as the Save button runs it
  };
}

TEST_F(HistoryTabTest, ExportWritesTheHistoryThroughTheDialog) {
  usage_->record("2026-12-14", 3725, 7200, "weekday");
  usage_->record("2026-12-13", 59, std::nullopt, std::nullopt);
  clock_.set(hw::test::local_time(2026, 12, 15, 9, 8, 7));
  usage_->record("2026-12-15", 90, 3600, "weekday");

  hw::test::TempDir out;
  const fs::path target = out.path() / "my history.csv";
  DialogSeen seen;
  ModalAnswerer answers;
  answers.then(choose_file(QString::fromStdString(target.string()), &seen)).then(hw::test::press(QMessageBox::Ok));
  QTest::mouseClick(find<QPushButton>("btn_export"), Qt::LeftButton);
  ASSERT_TRUE(answers.unexpected.empty());
  ASSERT_EQ(answers.seen.size(), 2u);

  // The dialog as proposed.
  EXPECT_EQ(seen.title, tr_key("btn_export"));
  EXPECT_EQ(seen.filters, QStringList{"CSV Files (*.csv)"});
  EXPECT_EQ(seen.proposed, QStringList{QDir::home().filePath("usage_history.csv")});
  EXPECT_TRUE(seen.save_mode);

  const std::string stamp_13 = *usage_->fetch_day("2026-12-13")->updated_at;
  const std::string stamp_14 = *usage_->fetch_day("2026-12-14")->updated_at;
  EXPECT_EQ(stamp_13, "2026-12-15T21:30:05");
  const std::string expected =
      "\xEF\xBB\xBF"
      "date,used_seconds,used_minutes,limit_seconds,profile,updated_at\r\n"
      "2026-12-13,59,1.0,,," + stamp_13 + "\r\n"
      "2026-12-14,3725,62.1,7200,weekday," + stamp_14 + "\r\n"
      "2026-12-15,90,1.5,3600,weekday,2026-12-15T09:08:07\r\n";
  EXPECT_EQ(read_bytes(target), expected);

  EXPECT_EQ(answers.seen[1].object_name, "messageBox");
  EXPECT_EQ(answers.seen[1].title, "OK");
  EXPECT_EQ(answers.seen[1].icon, QMessageBox::Information);
  EXPECT_EQ(answers.seen[1].text, QString::fromStdString("Exported 3 rows:\n" + target.string()));
}

TEST_F(HistoryTabTest, ExportFailureAndCancel) {
  usage_->record("2026-12-14", 3725, 7200, "weekday");
  hw::test::TempDir out;

  // Cancelled: nothing written, nothing shown.
  {
    ModalAnswerer answers;
    answers.then(hw::test::reject_dialog());
    tab().export_csv();
    EXPECT_EQ(answers.seen.size(), 1u);
    EXPECT_TRUE(answers.unexpected.empty());
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
  // A folder that does not exist: the store's error in a critical box.
  const fs::path target = out.path() / "missing" / "usage.csv";
  DialogSeen seen;
  ModalAnswerer answers;
  answers.then(choose_file(QString::fromStdString(target.string()), &seen)).then(hw::test::press(QMessageBox::Ok));
  tab().export_csv();
  ASSERT_EQ(answers.seen.size(), 2u);
  EXPECT_EQ(answers.seen[1].title, "Error");
  EXPECT_EQ(answers.seen[1].icon, QMessageBox::Critical);
  EXPECT_THAT(answers.seen[1].text.toStdString(), ::testing::StartsWith("Export failed: "));
  EXPECT_THAT(answers.seen[1].text.toStdString(), ::testing::HasSubstr(target.string()));
  EXPECT_FALSE(fs::exists(target));
}

// --- The bar chart's pixels ------------------------------------------------------------------------------

// Chart geometry as the drawing rules state it, for a widget of W x H: the bars stand on a common
// bottom edge under the legend's margin; the scale's labels take the room left of them.
constexpr int W = 300;
constexpr int H = 246;
constexpr int CHART_H = H - UsageBarChart::MARGIN_TOP - UsageBarChart::MARGIN_BOTTOM;
constexpr int BOTTOM = UsageBarChart::MARGIN_TOP + CHART_H;

// Where the bars of these points stand, as a chart of W x H lays them out.
QRect area_of(const std::vector<ChartPoint>& pts) {
  UsageBarChart chart;
  chart.resize(W, H);
  chart.setData(pts);
  return chart.plot_area();
}

struct Bar {
  int x, width, top, limit_y;
  int centre() const { return x + width / 2; }
};

Bar bar_of(const std::vector<ChartPoint>& pts, size_t i) {
  const QRect area = area_of(pts);
  const int n = static_cast<int>(pts.size());
  const int slot = area.width() / n;
  const int width = std::max(4, slot - 6);
  long long used_max = 0, limit_max = 0;
  for (const auto& p : pts) {
    used_max = std::max(used_max, p.used);
    if (p.limit > 0) limit_max = std::max(limit_max, p.limit);
  }
  long long maximum = std::max(used_max, limit_max > 0 ? limit_max : 1);
  if (maximum == 0) maximum = 1;
  const ChartPoint& p = pts[i];
  const int height = std::max(2, static_cast<int>(double(p.used) / double(maximum) * CHART_H));
  const int limit_y = p.limit > 0 ? BOTTOM - static_cast<int>(double(p.limit) / double(maximum) * CHART_H) : -1;
  return {area.left() + static_cast<int>(i) * slot + (slot - width) / 2, width, BOTTOM - height, limit_y};
}

QImage render(const std::vector<ChartPoint>& pts, Qt::LayoutDirection direction = Qt::LeftToRight) {
  UsageBarChart chart;
  chart.setLayoutDirection(direction);
  chart.resize(W, H);
  chart.setData(pts);
  QImage img(W, H, QImage::Format_RGB32);
  img.fill(token(palette::GROUND));
  chart.render(&img, QPoint(), QRegion(), {});
  return img;
}

bool same(const QColor& a, const QColor& b, int tol = 3) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}
// A colour of the brand gradient: every channel between ACCENT and ACCENT_MUTED.
bool in_gradient(const QColor& c) {
  const QColor a = token(palette::ACCENT), b = token(palette::ACCENT_MUTED);
  auto between = [](int v, int x, int y) { return v >= std::min(x, y) - 3 && v <= std::max(x, y) + 3; };
  return between(c.red(), a.red(), b.red()) && between(c.green(), a.green(), b.green()) &&
         between(c.blue(), a.blue(), b.blue());
}
// Some share of DANGER over the ground (the dashed line is anti-aliased across two rows).
bool reddish(const QColor& c) { return c.red() > 80 && c.red() > 2 * c.green() && c.red() > 2 * c.blue(); }

enum class Fill { Danger, Warning, Gradient };

TEST(UsageBarChartTest, BarsLimitLinesAndColours) {
  struct Case {
    const char* name;
    std::vector<ChartPoint> points;
    size_t probe;
    Fill fill;
    bool line_visible;  // the limit line shows above the bar
  };
  const std::vector<Case> cases = {
      {"at the limit", {{"2026-12-01", 60, 60}}, 0, Fill::Danger, false},
      {"over the limit", {{"2026-12-01", 120, 60}}, 0, Fill::Danger, false},
      {"85 percent", {{"2026-12-01", 85, 100}}, 0, Fill::Warning, true},
      {"80 percent", {{"2026-12-01", 80, 100}}, 0, Fill::Warning, true},
      {"79 percent", {{"2026-12-01", 79, 100}}, 0, Fill::Gradient, true},
      {"no limit", {{"2026-12-01", 500, 0}}, 0, Fill::Gradient, false},
      {"zero minutes", {{"2026-12-01", 0, 0}, {"2026-12-02", 100, 0}}, 0, Fill::Gradient, false},
      {"zero minutes under a limit", {{"2026-12-01", 0, 60}, {"2026-12-02", 30, 0}}, 0, Fill::Gradient, true},
      {"scaled by the highest limit", {{"2026-12-01", 30, 120}, {"2026-12-02", 120, 60}}, 0, Fill::Gradient, true},
      {"scaled by the highest use", {{"2026-12-01", 30, 120}, {"2026-12-02", 240, 60}}, 1, Fill::Danger, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage img = render(c.points);
    const Bar b = bar_of(c.points, c.probe);
    const int cx = b.centre();
    auto fill_at = [&](int y) {
      const QColor px = img.pixelColor(cx, y);
      switch (c.fill) {
        case Fill::Danger: return same(px, token(palette::DANGER));
        case Fill::Warning: return same(px, token(palette::WARNING));
        case Fill::Gradient: return in_gradient(px);
      }
      return false;
    };
    // The bar covers exactly the rows from its top to the bottom edge.
    EXPECT_TRUE(fill_at(b.top)) << "top row " << b.top;
    EXPECT_TRUE(fill_at(BOTTOM - 1));
    EXPECT_FALSE(fill_at(b.top - 1)) << "above the top";
    EXPECT_FALSE(fill_at(BOTTOM)) << "below the bottom edge";
    if (c.fill == Fill::Gradient && BOTTOM - b.top > 20) {
      // ACCENT at the bottom, ACCENT_MUTED at the top.
      EXPECT_TRUE(same(img.pixelColor(cx, BOTTOM - 1), token(palette::ACCENT), 12));
      EXPECT_TRUE(same(img.pixelColor(cx, b.top), token(palette::ACCENT_MUTED), 12));
    }

    // The limit line: red in its two rows across the bar's first dash, and nowhere near it else.
    auto red_rows = [&](int y0, int y1) {
      for (int y = y0; y <= y1; ++y)
        for (int x = b.x + 1; x <= b.x + 3; ++x)
          if (y >= 0 && y < H && reddish(img.pixelColor(x, y))) return true;
      return false;
    };
    if (c.line_visible) {
      EXPECT_TRUE(red_rows(b.limit_y - 1, b.limit_y)) << "limit line at " << b.limit_y;
      EXPECT_FALSE(red_rows(b.limit_y - 4, b.limit_y - 2));
      EXPECT_FALSE(red_rows(b.limit_y + 1, std::min(b.limit_y + 3, b.top - 1)));
    }
    if (c.fill == Fill::Gradient && !c.line_visible) {
      // No limit anywhere near: not one red pixel in the chart.
      bool any = false;
      for (int y = 0; y < H && !any; ++y)
        for (int x = 0; x < W && !any; ++x) any = reddish(img.pixelColor(x, y));
      EXPECT_FALSE(any);
    }
  }
}

// The horizontal extent of everything drawn in the rows [y0, y1): (left, right), or (-1, -1).
std::pair<int, int> drawn_columns(const QImage& img, int y0, int y1, int x0 = 0, int x1 = W) {
  const QColor ground = token(palette::GROUND);
  int left = -1, right = -1;
  for (int x = x0; x < x1; ++x)
    for (int y = y0; y < y1; ++y)
      if (!same(img.pixelColor(x, y), ground, 8)) {
        if (left < 0) left = x;
        right = x;
        break;
      }
  return {left, right};
}

TEST(UsageBarChartTest, LabelsAreDayAndMonthCentredUnderTheBars) {
  const std::vector<ChartPoint> pts = {{"2026-12-01", 10, 0}, {"2026-12-02", 20, 0}, {"12-3", 30, 0}};
  const QImage img = render(pts);
  QFont f;
  f.setPointSize(8);
  const QFontMetrics m(f);
  for (size_t i = 0; i < pts.size(); ++i) {
    SCOPED_TRACE(i);
    const Bar b = bar_of(pts, i);
    const QRect area = area_of(pts);
    const int slot = area.width() / 3;
    const auto [left, right] =
        drawn_columns(img, BOTTOM + 1, H, area.left() + int(i) * slot, area.left() + int(i + 1) * slot);
    ASSERT_GE(left, 0) << "a label under the bar";
    // Day and month in the language's order; a text that is not a date is kept whole.
    const QString expected = i < 2 ? format_day_month(QDate::fromString(pts[i].date, Qt::ISODate)) : pts[i].date;
    const int advance = m.horizontalAdvance(expected);
    EXPECT_NEAR(right - left + 1, advance, 3) << expected.toStdString();
    EXPECT_NEAR((left + right) / 2.0, b.x + b.width / 2.0, 3);
  }
}

TEST(UsageBarChartTest, RightToLeftDrawsTheSameChart) {
  // Dates read left to right, oldest first, in an Arabic window too.
  const std::vector<ChartPoint> pts = {{"2026-12-01", 10, 60}, {"2026-12-02", 50, 60}, {"2026-12-03", 70, 60}};
  EXPECT_EQ(render(pts, Qt::RightToLeft), render(pts, Qt::LeftToRight));
  EXPECT_EQ(render({}, Qt::RightToLeft), render({}, Qt::LeftToRight));
}

TEST(UsageBarChartTest, NoDataWhenEmpty) {
  const QImage img = render({});
  // Muted text in the middle of the widget and nothing else.
  bool muted = false;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const QColor px = img.pixelColor(x, y);
      EXPECT_FALSE(in_gradient(px) || reddish(px)) << x << "," << y;
      if (same(px, token(palette::TEXT_MUTED), 10)) muted = true;
      if (HasFailure()) return;
    }
  EXPECT_TRUE(muted);
  const auto [left, right] = drawn_columns(img, 0, H);
  ASSERT_GE(left, 0);
  EXPECT_NEAR((left + right) / 2.0, W / 2.0, 3);
  QFont f;
  EXPECT_NEAR(right - left + 1, QFontMetrics(f).horizontalAdvance(tr_key("chart_no_data")), 3);
}

// The scale: a few round steps from 0 to the top of the chart, each labelled with its duration
// left of the bars.
TEST(UsageBarChartTest, ScaleHasRoundStepsLabelledBesideTheBars) {
  struct Case {
    const char* name;
    long long used, limit;
    std::vector<long long> steps;
  };
  const std::vector<Case> cases = {
      {"a short day", 40, 0, {0, 15, 30}},
      {"two hours", 100, 120, {0, 30, 60, 90, 120}},
      {"a working day", 540, 600, {0, 180, 360, 540}},
      {"a whole day", 1440, 0, {0, 360, 720, 1080, 1440}},
      {"more than a day", 5000, 0, {0, 1440, 2880, 4320}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageBarChart chart;
    chart.resize(W, H);
    chart.setData({{"2026-12-01", c.used, c.limit}});
    EXPECT_EQ(chart.scale_steps(), c.steps);
    // The labels take room: the bars start right of the widest label.
    QFont f;
    f.setPointSize(8);
    int widest = 0;
    for (long long v : c.steps) widest = std::max(widest, QFontMetrics(f).horizontalAdvance(format_minutes(int(v))));
    EXPECT_GE(chart.plot_area().left(), UsageBarChart::MARGIN_SIDE + widest);
    // Something is drawn in the label column at the top step's height, and nothing red there.
    const QImage img = render({{"2026-12-01", c.used, c.limit}});
    const int y_top = BOTTOM - int(double(c.steps.back()) / double(std::max(c.used, c.limit)) * CHART_H);
    const auto [left, right] = drawn_columns(img, std::max(0, y_top - 5), y_top + 6, 0, chart.plot_area().left());
    EXPECT_GE(left, 0) << "a label for " << c.steps.back();
  }
  EXPECT_TRUE(UsageBarChart().scale_steps().empty()) << "no data, no scale";
}

// The dashed line is named in a legend above the bars, only when a day has a limit.
TEST(UsageBarChartTest, LegendNamesTheLimitLine) {
  auto red_in_legend = [](const QImage& img) {
    for (int y = 0; y < UsageBarChart::MARGIN_TOP - 2; ++y)
      for (int x = 0; x < W; ++x)
        if (reddish(img.pixelColor(x, y))) return true;
    return false;
  };
  const QImage with = render({{"2026-12-01", 30, 60}, {"2026-12-02", 20, 0}});
  const QImage without = render({{"2026-12-01", 30, 0}, {"2026-12-02", 20, 0}});
  EXPECT_TRUE(red_in_legend(with));
  EXPECT_FALSE(red_in_legend(without));
  // The legend's text sits at the top right, inside the chart.
  QFont f;
  f.setPointSize(8);
  const auto [left, right] = drawn_columns(with, 0, UsageBarChart::MARGIN_TOP - 2);
  ASSERT_GE(left, 0);
  EXPECT_LE(right, W - UsageBarChart::MARGIN_SIDE);
  EXPECT_GE(right - left + 1, QFontMetrics(f).horizontalAdvance(tr_key("chart_limit")));
}

// Pointing at a bar shows that day's figures in the language; the gaps beside the bars show none.
TEST(UsageBarChartTest, HoverShowsTheDaysFigures) {
  const std::vector<ChartPoint> pts = {{"2026-12-03", 62, 120}, {"2026-12-04", 45, 0}};
  UsageBarChart chart;
  chart.resize(W, H);
  chart.setData(pts);
  chart.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
  EXPECT_EQ(chart.tip_text(0), format_date(QDate(2026, 12, 3)) + "\nUsed: 1 h 2 min\nLimit: 2 h");
  EXPECT_EQ(chart.tip_text(1), format_date(QDate(2026, 12, 4)) + "\nUsed: 45 min\n" + tr_key("chart_tip_no_limit"));
  EXPECT_EQ(chart.tip_text(2), QString());
  for (size_t i = 0; i < pts.size(); ++i) {
    const Bar b = bar_of(pts, i);
    EXPECT_EQ(chart.bar_at(b.centre()), int(i));
    // A real tooltip event over the bar shows its text.
    QHelpEvent help(QEvent::ToolTip, QPoint(b.centre(), BOTTOM - 1), chart.mapToGlobal(QPoint(b.centre(), BOTTOM - 1)));
    QApplication::sendEvent(&chart, &help);
    EXPECT_TRUE(hw::test::wait_until([] { return QToolTip::isVisible(); }, 2000));
    EXPECT_EQ(QToolTip::text(), chart.tip_text(int(i)));
    QToolTip::hideText();
  }
  EXPECT_EQ(chart.bar_at(chart.plot_area().left() - 1), -1) << "the scale's column is no bar";
}

}  // namespace
}  // namespace hw::gui
