#pragma once
// The first-launch dialog: shows what enforcement will mean (the three rules, both profiles'
// figures, what pressing Start would do this minute), takes the language and the control password,
// and ends with "start now" or "set the password and review the settings first".
#include <QDialog>
#include <QString>

#include "foundation/clock.h"
#include "foundation/json_text.h"

class QComboBox;
class QFrame;
class QLineEdit;
class QShowEvent;
class QVBoxLayout;

namespace hw::gui {

class SetupDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* START = "start";
  static constexpr const char* REVIEW = "review";

  // `password_set`: the service already has a control password (from its status reply).
  // `clock` (not owned) decides what "now" means; the real clock when null.
  explicit SetupDialog(QWidget* parent = nullptr, bool password_set = false, Clock* clock = nullptr);

  // Empty until accepted, then START or REVIEW.
  const QString& choice() const { return choice_; }
  bool password_set() const { return password_set_; }

  // The Start and Review buttons: validate, ask, send, and accept or stay open.
  void finish(const QString& choice);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void fit_height();
  void language_chosen(int index);
  void report_failure(const hw::json::Json& reply);

  Clock* clock_;
  bool password_set_;
  QString choice_;
  QVBoxLayout* outer_ = nullptr;
  QWidget* contents_ = nullptr;
  QComboBox* lang_box_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* confirm_ = nullptr;  // only while no password is set
};

// Whether to go ahead with starting enforcement at `now` with `used_seconds` counted today: true at
// once when nothing would stop, otherwise the answer to a yes/no question naming what would happen.
bool confirm_start(QWidget* parent, SysTime now, long long used_seconds = 0);
bool confirm_start(QWidget* parent);

// The same question for any change after which `cfg` is enforced (a save, a resume): true at once
// when enforcing `cfg` at `now` does nothing right away; otherwise asks, ending with `question`.
bool confirm_enforcing(QWidget* parent, const hw::json::Json& cfg, SysTime now, long long used_seconds,
                       const QString& question);

}  // namespace hw::gui
