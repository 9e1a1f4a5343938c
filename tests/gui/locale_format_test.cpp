// Durations, times of day and dates in each of the tray's languages: units from the tables,
// digits and order from the language's locale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QGuiApplication>
#include <QTimeZone>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/i18n.h"
#include "gui/widgets/locale_format.h"
#include "gui/widgets/text.h"
#include "support/temp_dir.h"

namespace hw::gui {
namespace {

using ::testing::HasSubstr;

class LocaleFormatTest : public ::testing::Test {
 protected:
  // The source tree's tables, the user's choice in a temporary folder.
  void SetUp() override {
    i18n::Sources src;
    src.strings_dir = std::filesystem::path(HW_TEST_SOURCE_ROOT) / "data" / "shared" / "i18n" / "strings";
    src.user_prefs = [dir = prefs_.path()] { return dir / "prefs.json"; };
    src.install_prefs = prefs_.path() / "none" / "prefs.json";
    src.system_locale = [] { return std::string("en_US.UTF-8"); };
    i18n::_reset_for_tests(src);
  }
  void TearDown() override {
    i18n::_reset_for_tests(std::nullopt);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
  }
  hw::test::TempDir prefs_;
};

// Whether every digit of the text is one of the language's own (Arabic-Indic for ar, Latin else).
bool digits_are(const QString& text, QChar zero) {
  bool any = false;
  for (QChar c : text) {
    if (!c.isDigit()) continue;
    any = true;
    if (c.unicode() < zero.unicode() || c.unicode() > zero.unicode() + 9) return false;
  }
  return any;
}

const QChar LATIN_ZERO = QLatin1Char('0');
const QChar ARABIC_ZERO = QChar(0x0660);

TEST_F(LocaleFormatTest, DurationsInEveryLanguage) {
  struct Case {
    const char* lang;
    int minutes;
    const char* expected;
  };
  const Case cases[] = {
      {"en", 0, "0 min"},
      {"en", 45, "45 min"},
      {"en", 60, "1 h"},
      {"en", 327, "5 h 27 min"},
      {"en", 540, "9 h"},
      {"en", -30, "-30 min"},
      {"de", 327, "5 Std. 27 Min."},
      {"de", 45, "45 Min."},
      {"fr", 71, "1 h 11 min"},
      {"id", 71, "1 jam 11 menit"},
      {"ja", 327, "5 時間 27 分"},
      {"zh", 327, "5 小时 27 分钟"},
      // Arabic-Indic digits, each number isolated, the units of the Arabic table.
      {"ar", 327, "\u2066\u0665\u2069 \u0633 \u2066\u0662\u0667\u2069 \u062f"},
      {"ar", 45, "\u2066\u0664\u0665\u2069 \u062f\u0642\u064a\u0642\u0629"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.minutes));
    i18n::set_lang(c.lang);
    EXPECT_EQ(format_minutes(c.minutes), QString::fromUtf8(c.expected));
  }
}

TEST_F(LocaleFormatTest, SecondsRoundDownToWholeMinutes) {
  i18n::set_lang("en");
  const std::pair<long long, const char*> cases[] = {
      {0, "0 min"}, {59, "0 min"}, {60, "1 min"}, {3599, "59 min"}, {3600, "1 h"}, {12720, "3 h 32 min"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_seconds(seconds), text) << seconds;
}

TEST_F(LocaleFormatTest, DatesInTheLanguagesOrderAndDigits) {
  const QDate day(2026, 12, 3);
  struct Case {
    const char* lang;
    const char* date;       // the short date
    const char* day_month;  // the chart's label
  };
  const Case cases[] = {
      // Day before month, as a German reader reads "03.12" (3 December), never "12-03".
      {"de", "03.12.26", "03.12"},
      {"fr", "03/12/2026", "03/12"},
      {"pt", "03/12/2026", "03/12"},
      // Month first in American English; year first in Japanese and Chinese.
      {"en", "12/3/26", "12/3"},
      {"ja", "2026/12/03", "12/03"},
      {"zh", "2026/12/3", "12/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    i18n::set_lang(c.lang);
    EXPECT_EQ(format_date(day), QString::fromUtf8(c.date));
    EXPECT_EQ(format_day_month(day), QString::fromUtf8(c.day_month));
    EXPECT_EQ(format_date_text(QStringLiteral("2026-12-03")), QString::fromUtf8(c.date));
  }
  // Arabic: Arabic-Indic digits, day before month, no year on the chart's label.
  i18n::set_lang("ar");
  const QString ar = format_day_month(day);
  EXPECT_TRUE(digits_are(ar, ARABIC_ZERO)) << ar.toStdString();
  EXPECT_LT(ar.indexOf(QChar(0x0663)), ar.indexOf(QString(QChar(0x0661)) + QChar(0x0662))) << ar.toStdString();
  EXPECT_FALSE(ar.contains(QString(QChar(0x0662)) + QChar(0x0660) + QChar(0x0662) + QChar(0x0666)));
  EXPECT_TRUE(digits_are(format_date(day), ARABIC_ZERO));
}

TEST_F(LocaleFormatTest, ClockTimesInTheLanguagesForm) {
  struct Case {
    const char* lang;
    int hour, minute;
    std::vector<const char*> parts;  // what the text holds, in this order
    QChar zero;
  };
  const Case cases[] = {
      {"de", 20, 5, {"20:05"}, LATIN_ZERO},
      {"ja", 7, 0, {"7:00"}, LATIN_ZERO},
      {"fr", 0, 30, {"00:30"}, LATIN_ZERO},
      {"en", 20, 5, {"8:05", "PM"}, LATIN_ZERO},
      {"en", 7, 0, {"7:00", "AM"}, LATIN_ZERO},
      {"ar", 20, 5, {"\u0668:\u0660\u0665"}, ARABIC_ZERO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
    i18n::set_lang(c.lang);
    const QString text = format_clock(c.hour, c.minute);
    qsizetype from = 0;
    for (const char* part : c.parts) {
      const qsizetype at = text.indexOf(QString::fromUtf8(part), from);
      EXPECT_GE(at, from) << text.toStdString() << " lacks " << part;
      from = std::max(from, at);
    }
    EXPECT_TRUE(digits_are(text, c.zero)) << text.toStdString();
    const QString stored = QStringLiteral("%1:%2").arg(c.hour, 2, 10, QLatin1Char('0')).arg(c.minute, 2, 10, QLatin1Char('0'));
    EXPECT_EQ(format_clock_text(stored), text);
  }
  EXPECT_EQ(format_clock(24, 0), QString()) << "not a time of day";
}

TEST_F(LocaleFormatTest, TextsThatAreNotDatesOrTimesStayAsStored) {
  i18n::set_lang("de");
  for (const char* text : {"", "7:05", "25:00", "20:00:00", "yesterday", "12-03"}) {
    EXPECT_EQ(format_clock_text(QString::fromUtf8(text)), QString::fromUtf8(text)) << text;
  }
  for (const char* text : {"", "2026-13-01", "2026-12-3", "3.12.2026", "today"}) {
    EXPECT_EQ(format_date_text(QString::fromUtf8(text)), QString::fromUtf8(text)) << text;
    EXPECT_EQ(format_timestamp_text(QString::fromUtf8(text)), QString::fromUtf8(text)) << text;
  }
}

TEST_F(LocaleFormatTest, TimeStampsAreLocalDateAndClock) {
  i18n::set_lang("de");
  const QDateTime local(QDate(2026, 12, 16), QTime(1, 10, 7));
  const QString iso = local.toString(Qt::ISODate);  // as stored: "2026-12-16T01:10:07"
  EXPECT_EQ(format_timestamp_text(iso), QStringLiteral("16.12.26 01:10"));
  const QString zoned = local.toUTC().toString(Qt::ISODate);  // with a zone: converted to local time
  EXPECT_EQ(format_timestamp_text(zoned), QStringLiteral("16.12.26 01:10"));
}

TEST_F(LocaleFormatTest, StoredWordsAndTheBreakInTheLanguage) {
  for (const char* lang : {"en", "de", "ar", "ja"}) {
    SCOPED_TRACE(lang);
    i18n::set_lang(lang);
    EXPECT_EQ(format_profile("weekday"), tr_key("weekday"));
    EXPECT_EQ(format_profile("weekend"), tr_key("weekend"));
    EXPECT_EQ(format_mode("normal"), tr_key("mode_normal"));
    EXPECT_EQ(format_mode("fullscreen"), tr_key("mode_fullscreen"));
    EXPECT_EQ(format_mode("kiosk"), "kiosk") << "an unknown word is shown as stored";
    EXPECT_EQ(format_break(std::nullopt), tr_key("pomo_off"));
    EXPECT_EQ(format_break(-1), tr_key("pomo_off"));
  }
  i18n::set_lang("en");
  EXPECT_EQ(format_break(55), "from :55 every hour");
  EXPECT_EQ(format_break(5), "from :05 every hour");
  EXPECT_EQ(format_break(0), "from :00 every hour");
  i18n::set_lang("ar");
  EXPECT_THAT(format_break(55).toStdString(), HasSubstr("\u0665\u0665"));
}

TEST_F(LocaleFormatTest, ARangeIsOneUnitInARightToLeftLine) {
  i18n::set_lang("de");
  EXPECT_EQ(format_clock_range(QStringLiteral("20:00"), QStringLiteral("07:00")),
            QString::fromUtf8("20:00  \u2013  07:00"));
  i18n::set_lang("ar");
  QGuiApplication::setLayoutDirection(Qt::RightToLeft);
  const QString range = format_clock_range(QStringLiteral("20:00"), QStringLiteral("07:00"));
  EXPECT_EQ(range.front(), QChar(0x2068));
  EXPECT_EQ(range.back(), QChar(0x2069));
  EXPECT_TRUE(digits_are(range, ARABIC_ZERO)) << range.toStdString();
}

}  // namespace
}  // namespace hw::gui
