#include "gui/widgets/locale_format.h"

#include <QRegularExpression>
#include <QTime>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "foundation/i18n.h"
#include "gui/widgets/text.h"

namespace hw::gui {

namespace {

// The country whose conventions a language's readers most likely share; the tables hold one
// Portuguese (Brazilian) and one Chinese (simplified, mainland).
struct LangLocale {
  std::string_view code;
  QLocale::Language language;
  QLocale::Territory territory;
};
constexpr LangLocale LOCALES[] = {
    {"en", QLocale::English, QLocale::UnitedStates},   {"de", QLocale::German, QLocale::Germany},
    {"fr", QLocale::French, QLocale::France},          {"es", QLocale::Spanish, QLocale::Spain},
    {"pt", QLocale::Portuguese, QLocale::Brazil},      {"id", QLocale::Indonesian, QLocale::Indonesia},
    {"ja", QLocale::Japanese, QLocale::Japan},         {"zh", QLocale::Chinese, QLocale::China},
    {"ar", QLocale::Arabic, QLocale::Egypt},
};

std::string current_lang() {
  try {
    return i18n::get_lang();
  } catch (...) {
    return i18n::_FALLBACK_LANG;  // no roster: the texts fall back to English, and so do the numbers
  }
}

// The short date format without its year and the separator that joins the year to the rest.
QString without_year(QString format) {
  static const QRegularExpression leading(QStringLiteral("^y+[^dMy]*"));
  static const QRegularExpression trailing(QStringLiteral("[^dMy]*y+$"));
  static const QRegularExpression inner(QStringLiteral("y+[^dMy]*"));
  if (format.contains(leading)) return format.remove(leading);
  if (format.contains(trailing)) return format.remove(trailing);
  return format.remove(inner);
}

}  // namespace

QLocale locale_for(std::string_view lang) {
  for (const auto& l : LOCALES)
    if (l.code == lang) return QLocale(l.language, l.territory);
  return QLocale(QLocale::English, QLocale::UnitedStates);
}

QLocale ui_locale() { return locale_for(current_lang()); }

QString format_number(long long n) {
  QLocale loc = ui_locale();
  loc.setNumberOptions(QLocale::OmitGroupSeparator);
  return loc.toString(n);
}

QString format_minutes(int minutes) {
  const long long total = minutes;  // no overflow when negating INT_MIN
  const long long mag = std::llabs(total);
  const long long h = mag / 60;
  const long long m = mag % 60;
  QString text;
  if (h == 0)
    text = tr_key("dur_minutes", {{"minutes", format_number(m).toStdString()}});
  else if (m == 0)
    text = tr_key("rules_hours", {{"hours", format_number(h).toStdString()}});
  else
    text = tr_key("dur_hours_minutes",
                  {{"hours", format_number(h).toStdString()}, {"minutes", format_number(m).toStdString()}});
  if (total < 0) text = ui_locale().negativeSign() + text;
  return text;
}

QString format_seconds(long long seconds) {
  const long long minutes = seconds / 60;
  return format_minutes(static_cast<int>(std::max<long long>(std::min<long long>(minutes, INT_MAX), INT_MIN + 1LL)));
}

QString format_clock(int hour, int minute) {
  const QTime time(hour, minute);
  if (!time.isValid()) return QString();
  return ui_locale().toString(time, QLocale::ShortFormat);
}

QString format_clock_text(const QString& hh_mm) {
  static const QRegularExpression strict(QStringLiteral("^([01][0-9]|2[0-3]):([0-5][0-9])$"));
  const auto match = strict.match(hh_mm);
  if (!match.hasMatch()) return hh_mm;
  return format_clock(match.captured(1).toInt(), match.captured(2).toInt());
}

QString format_date(const QDate& date) {
  if (!date.isValid()) return QString();
  return ui_locale().toString(date, QLocale::ShortFormat);
}

QString format_date_text(const QString& iso) {
  const QDate date = QDate::fromString(iso, Qt::ISODate);
  if (!date.isValid() || iso.size() != 10) return iso;
  return format_date(date);
}

QString format_day_month(const QDate& date) {
  if (!date.isValid()) return QString();
  const QLocale loc = ui_locale();
  return loc.toString(date, without_year(loc.dateFormat(QLocale::ShortFormat)));
}

QString format_date_time(const QDateTime& moment) {
  if (!moment.isValid()) return QString();
  const QDateTime local = moment.toLocalTime();
  const QLocale loc = ui_locale();
  return loc.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         loc.toString(local.time(), QLocale::ShortFormat);
}

QString format_timestamp_text(const QString& iso) {
  const QDateTime moment = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (!moment.isValid()) return iso;
  return format_date_time(moment);
}

}  // namespace hw::gui
