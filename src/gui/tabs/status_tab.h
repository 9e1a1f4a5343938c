#pragma once
// The first tab: is enforcement running, paused or not yet started; the minutes left today; the
// share of the budget used; today's rules. Reads local files only, so it works while the service
// is down; its one privileged action is starting enforcement after setup chose to review first.
#include <QWidget>

#include "foundation/clock.h"
#include "gui/widgets/service_state.h"
#include "history/status.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace hw::history {
class UsageDB;
}

namespace hw::gui {

class StatusTab : public QWidget {
  Q_OBJECT
 public:
  // The tray's tab: the process's daily history store and the real clock.
  explicit StatusTab(QWidget* parent = nullptr);
  // A tab reading `usage_db` at the times of `clock` (neither owned; both outlive the tab).
  StatusTab(const history::UsageDB* usage_db, Clock* clock, QWidget* parent = nullptr);

  // Reads the status, the started flag and whether the service answers again, updates every
  // widget, returns what it showed.
  history::Status refresh();
  // The service's state as last seen (the main window pushes it to every tab at each tick).
  void set_service_state(ServiceState state);

  // The Start button: password, then the confirmation when starting would act at once, then
  // start_enforcement; a refusal shows "Failed" with the service's error. Refreshes in any case
  // once the request went out.
  void start_enforcement();

 private:
  void build();
  history::Status read_status() const;

  const history::UsageDB* usage_db_ = nullptr;
  Clock* clock_ = nullptr;

  ServiceNotice* notice_ = nullptr;
  QLabel* pill_ = nullptr;
  QWidget* not_started_row_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QLabel* remaining_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* usage_line_ = nullptr;
  QLabel* profile_ = nullptr;
  QLabel* pomo_ = nullptr;
  QLabel* block_ = nullptr;
  QLabel* mode_ = nullptr;
  QLabel* next_ = nullptr;
};

// The pill's translated text and colour for the first state that applies: service not running,
// starting, enforcement not started, paused, block window, limit reached, break, running.
struct PillState {
  QString text;
  const char* colour;
};
PillState status_pill(ServiceState service, bool started, bool paused, const history::Interruption& active);

// The chunk colour of the usage bar for a whole percentage: DANGER from 80, WARNING from 50,
// else the horizontal brand blend.
QString usage_chunk_colour(int percent);

}  // namespace hw::gui
