#pragma once
// Durations, times of day and dates as the tray's language writes them: its units from the
// translation tables, its digits, order and separators from Qt's locale data for that language.
// Every screen formats numbers a person reads through here, so that no tab shows "327 min" or an
// ISO date to a reader of German or Arabic.
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <string_view>

namespace hw::gui {

// The locale of a language code of the tables ("de", "pt", "ar"...); English for an unknown code.
QLocale locale_for(std::string_view lang);
// The locale of the language the tray runs in now.
QLocale ui_locale();

// A whole number in the language's digits (Arabic-Indic for "ar"), without group separators.
QString format_number(long long n);
// A duration: "5 h 27 min", "45 min", "2 h" in the language's words and digits. A negative
// duration keeps its sign in front.
QString format_minutes(int minutes);
// A duration given in seconds, rounded down to whole minutes; under a minute it reads "0 min".
QString format_seconds(long long seconds);
// A time of day in the locale's own short form ("20:00", "8:00 PM", "٨:٠٠ م").
QString format_clock(int hour, int minute);
// A "HH:MM" text as format_clock writes it; any other text is returned unchanged.
QString format_clock_text(const QString& hh_mm);
// A short date in the locale's order and digits ("16.12.26", "12/16/26", "2026/12/16").
QString format_date(const QDate& date);
// A "YYYY-MM-DD" text as format_date writes it; any other text is returned unchanged.
QString format_date_text(const QString& iso);
// Day and month only, in the locale's order ("16.12", "12/16", "12/16" for ja): chart labels.
QString format_day_month(const QDate& date);
// A moment as a short date and time of day in the local time zone.
QString format_date_time(const QDateTime& moment);
// An ISO 8601 time stamp ("2026-12-16T04:51:12", with or without a zone) as format_date_time
// writes it; a text that is not one is returned unchanged.
QString format_timestamp_text(const QString& iso);

}  // namespace hw::gui
