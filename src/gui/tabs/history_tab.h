#pragma once
// The History tab: the machine's daily totals (the service's daily history), a chart of the last
// two weeks, the per-application breakdown of the selected day (the user's own application
// store) and the CSV export of the daily history.
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "gui/widgets/service_state.h"

class QPushButton;
class QTableWidget;

namespace hw::history {
class UsageDB;
class AppUsageDB;
}  // namespace hw::history

namespace hw::gui {

class AppBreakdown;
class UsageBarChart;

class HistoryTab : public QWidget {
  Q_OBJECT
 public:
  // Days the chart shows, most recent last.
  static constexpr int CHART_DAYS = 14;

  // `sampling_reason` tells why foreground sampling cannot work on this desktop (a reason code,
  // empty when it works). Null stores show empty tables.
  HistoryTab(history::UsageDB* usage_db, history::AppUsageDB* app_db,
             std::function<std::string()> sampling_reason = {}, QWidget* parent = nullptr);

  // Rebuilds the day table and the chart, keeping the selected day while it is still there, and
  // shows the selected day in the breakdown. Not for the periodic tick: it rebuilds the table
  // under the user's hands.
  void refresh();
  // Shows the selected day again in the breakdown: the sampler has just added seconds to today.
  void refresh_live();
  // Shows whether the service answers.
  void set_service_state(ServiceState state) { notice->show_state(state); }
  // Asks for a file and writes the whole daily history to it as CSV.
  void export_csv();

  const QString& selected_date() const { return selected_date_; }

  ServiceNotice* notice;      // "serviceNotice"
  UsageBarChart* chart;       // "usageBarChart"
  QTableWidget* day_table;    // "dayTable"
  AppBreakdown* breakdown;    // "appBreakdown"
  QPushButton* btn_refresh;   // "btn_refresh"
  QPushButton* btn_export;    // "btn_export"

 private:
  void _on_day_selected();

  history::UsageDB* usage_db_;
  QString selected_date_;
};

}  // namespace hw::gui
