#pragma once
// The Settings tab: the two day profiles, the mode, the language, pause and resume, the control
// password and the update check. The tray is unprivileged and config.json belongs to the service,
// so the tab never writes the configuration: every change is one control request carrying the
// password typed at that moment, and the service decides. The only thing written here is the
// user's own language preference.
#include <QGroupBox>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/json_text.h"
#include "gui/widgets/service_state.h"

class QComboBox;
class QPushButton;
class QSpinBox;

namespace hw::gui {

class TimePicker;

using Json = hw::json::Json;

// The break box's value for "no break"; stored as null.
inline constexpr int POMODORO_OFF = -1;

// The editor of one day profile: daily limit, hourly break minute, block window.
class ProfileBox : public QGroupBox {
  Q_OBJECT
 public:
  // Missing fields show 0 hours, no break, 20:00 and 07:00.
  ProfileBox(const QString& title, const Json& profile, QWidget* parent = nullptr);

  // The four fields as shown: hours, break minute (null for "no break"), and both times "HH:MM".
  Json values() const;

  QSpinBox* limit;   // object name "limit"
  QSpinBox* pomo;    // object name "pomo"
  TimePicker* start; // object name "start"
  TimePicker* end;   // object name "end"
};

class SettingsTab : public QWidget {
  Q_OBJECT
 public:
  // `on_saved` runs after every successful change; `on_language_changed` after the user picks
  // another language (it rebuilds the window, this tab included, so it runs once the pick's own
  // signal has returned).
  explicit SettingsTab(std::function<void()> on_saved = {}, std::function<void()> on_language_changed = {},
                       QWidget* parent = nullptr);

  // The button handlers.
  void save();
  void start_service();
  void stop_service();
  void change_password();

  // Once enforcement has started, shows the one of Resume and Pause that applies now: Resume
  // while paused, Pause while running; neither before. Run by the tray's tick; it touches nothing
  // the user may be editing.
  void refresh_controls();

  // Shows whether the service answers; greys out what needs it.
  void set_service_state(ServiceState state);
  // What "now" is when Save and Resume tell what the rules would do at once (not owned).
  void set_clock(Clock* clock) { clock_ = clock ? clock : &system_clock(); }

  // The record save() sends: mode, the stored blocklist and window-title switch, both profiles.
  Json save_record() const;

  ServiceNotice* notice;    // "serviceNotice"
  ProfileBox* weekday_box;  // "profile_weekday"
  ProfileBox* weekend_box;  // "profile_weekend"
  QComboBox* mode_box;      // "mode_box"
  QComboBox* lang_box;      // "lang_box"
  QPushButton* btn_save;
  QPushButton* btn_svc_start;
  QPushButton* btn_svc_stop;
  QPushButton* btn_pw;
  QPushButton* btn_update;

 private:
  void on_language_picked(int index);
  // Sends one password-gated action and reports the reply; cancel at the prompt sends nothing.
  void send_gated(const std::string& action, const std::optional<Json>& payload, const char* success_key);
  // "OK" with the success text and the after-change callback, or "Failed" with the reply's error.
  void report(const Json& reply, const char* success_key);

  Clock* clock_ = &system_clock();
  std::function<void()> on_saved_;
  std::function<void()> on_language_changed_;
};

}  // namespace hw::gui
