#pragma once
// The tray icon, its menu and the one 5-second timer that drives everything periodic in the tray.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/app/desktop_notice.h"
#include "gui/app/interruption_notifier.h"
#include "gui/app/remaining_notifier.h"
#include "gui/widgets/service_state.h"
#include "gui/app/tick_steps.h"
#include "history/status.h"

class QAction;
class QApplication;
class QMenu;
class QWidget;

namespace hw::gui {

inline constexpr int TICK_MS = 5000;

// The icon at `icon_path` (ICON_PATH) when that file exists, else the style's standard computer icon.
QIcon _load_icon(QApplication& app, const std::filesystem::path& icon_path);

// Shows a window in its normal state, raised and activated.
void show_window(QWidget* window);

// "{window_title}\n{state}\n{lbl_remaining} {remaining_min} min ({profile_name}, {mode})"; the state
// line says whether the service runs and what is in force or comes next (none: no such line).
QString _tool_tip(const history::Status& status, const QString& state_line = {});

// The tool tip's state line: the service not running or starting, enforcement not started or
// paused, the interruption in force, else the next one.
QString _state_line(ServiceState service, bool started, const history::Status& status, const hw::json::Json& cfg,
                    SysTime now);

class Tray : public QObject {
  Q_OBJECT
 public:
  using StatusSource = std::function<history::Status()>;
  using Today = std::function<std::string()>;
  using ServiceSource = std::function<ServiceStatus()>;
  using ConfigSource = std::function<hw::json::Json()>;
  using Now = std::function<SysTime()>;

  // `window` is shown by the Open entry and a plain click; `quit` runs for the Quit entry (it
  // sets the window's force-quit flag and closes it) before the application quits.
  Tray(const QIcon& icon, QWidget* window, std::function<void()> force_quit, QObject* parent = nullptr);
  ~Tray() override;

  QSystemTrayIcon* icon() { return icon_.get(); }
  QMenu* menu() { return menu_.get(); }
  QAction* open_action() { return open_; }
  QAction* note_action() { return note_; }
  QAction* quit_action() { return quit_; }
  QTimer& timer() { return timer_; }
  TickSteps& steps() { return steps_; }
  RemainingNotifier& notifier() { return *notifier_; }

  // Replaces the notifier (tests record its messages instead of showing balloons).
  void set_notifier(std::unique_ptr<RemainingNotifier> notifier) { notifier_ = std::move(notifier); }
  // Where the figures come from (default: compute_status()) and what day it is (default: the
  // local date).
  void set_status_source(StatusSource s) { status_ = std::move(s); }
  void set_today(Today t) { today_ = std::move(t); }
  // Whether the service answers (default: a `status` request), the rules (default:
  // load_config_raw()) and the moment (default: the system clock).
  void set_service_source(ServiceSource s) { service_ = std::move(s); }
  void set_config_source(ConfigSource c) { config_ = std::move(c); }
  void set_now(Now n) { now_ = std::move(n); }
  // Where both notifiers' warnings go (default: desktop_delivery on this icon).
  void set_delivery(Deliver d) { deliver_ = std::move(d); }
  InterruptionNotifier& interruptions() { return interruptions_; }

  // Asks the service, computes the status, ticks both notifiers (only while enforcement runs),
  // sets the icon's look and the tool tip. Any failure skips the rest silently; the tool tip keeps
  // its previous text.
  void update_tray();
  // Starts the timer: each tick updates the tray, then runs the steps in order.
  void start();
  // One tick, as the timer runs it.
  void tick();

 private:
  void on_activated(QSystemTrayIcon::ActivationReason reason);

  QPointer<QWidget> window_;
  std::function<void()> force_quit_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QAction* open_ = nullptr;
  QAction* note_ = nullptr;
  QAction* quit_ = nullptr;
  std::unique_ptr<RemainingNotifier> notifier_;
  Deliver deliver_;
  InterruptionNotifier interruptions_;
  StatusSource status_;
  Today today_;
  ServiceSource service_;
  ConfigSource config_;
  Now now_;
  QIcon normal_icon_;
  QIcon down_icon_;
  TickSteps steps_;
  QTimer timer_;
};

}  // namespace hw::gui
