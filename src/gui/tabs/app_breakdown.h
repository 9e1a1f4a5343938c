#pragma once
// The per-application panel of the History tab: the applications of one day from the user's own
// application store, the window titles of the selected one, and the switch that turns recording
// of window titles on or off. The switch is a configuration change like any other, so it goes to
// the service with the control password; the panel itself never writes the configuration.
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QTableWidget;

namespace hw::history {
class AppUsageDB;
}

namespace hw::gui {

class CheckRow;

// A duration from whole seconds: "1h 02m" from an hour on, else "7m 09s".
QString _duration_text(long long seconds);

class AppBreakdown : public QWidget {
  Q_OBJECT
 public:
  // `sampling_reason` tells why foreground sampling cannot work here (a reason code, empty when it
  // works); none means it always works. A null store shows no applications.
  explicit AppBreakdown(history::AppUsageDB* store, std::function<std::string()> sampling_reason = {},
                        QWidget* parent = nullptr);

  // Remembers the date and reloads the panel.
  void show_date(const QString& date);
  // Reloads the applications of the remembered date, keeping the selected application.
  void reload();

  const QString& date() const { return date_; }
  // The application of the selected row, if any.
  std::optional<QString> selected_app() const;

  QLabel* heading;          // "breakdownHeading"
  QLabel* sampling_note;    // "samplingNote"
  QTableWidget* apps_table; // "appsTable"
  CheckRow* titles_switch;  // "titlesSwitch"
  QLabel* privacy_note;     // "titlesPrivacyNote"
  QLabel* titles_label;     // "titlesLabel"
  QTableWidget* titles_table;  // "titlesTable"

 private:
  void _reload_titles(const QString& app);
  void _clear_titles(const QString& label);
  void _on_app_selection_changed();
  void _on_switch_toggled(bool on);
  void _set_switch_silently(bool on);

  history::AppUsageDB* store_;
  std::function<std::string()> sampling_reason_;
  QString date_;
};

}  // namespace hw::gui
