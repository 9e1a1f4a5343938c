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

#include "gui/app/remaining_notifier.h"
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

// "{window_title}\n{lbl_remaining} {remaining_min} min ({profile_name}, {mode})".
QString _tool_tip(const history::Status& status);

class Tray : public QObject {
  Q_OBJECT
 public:
  using StatusSource = std::function<history::Status()>;
  using Today = std::function<std::string()>;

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

  // Computes the status, ticks the notifier and sets the tool tip. Any failure skips the rest
  // silently; the tool tip keeps its previous text.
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
  StatusSource status_;
  Today today_;
  TickSteps steps_;
  QTimer timer_;
};

}  // namespace hw::gui
