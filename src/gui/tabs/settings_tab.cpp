#include "gui/tabs/settings_tab.h"

#include <QCoreApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSizePolicy>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "control/client.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "gui/style/style.h"
#include "gui/dialogs/setup_dialog.h"
#include "gui/update_check.h"
#include "gui/widgets/locale_format.h"
#include "gui/widgets/widgets.h"
#include "history/status.h"

namespace hw::gui {

namespace {

constexpr const char* MODES[] = {"normal", "fullscreen"};
// Wide enough for the widest unit of the nine languages beside the two step buttons.
constexpr int SPIN_WIDTH = 130;

// A whole number of hours from whatever the profile stores: fractions cut towards zero, anything
// that is not a number counts as 0. The spin box clamps the rest to its range.
int stored_hours(const Json& profile) {
  const Json v = json::member(profile, "DAILY_LIMIT_HOURS");
  if (v.is_number_integer()) return static_cast<int>(std::clamp<long long>(v.get<long long>(), -1, 1000));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? static_cast<int>(std::clamp(std::trunc(d), -1.0, 1000.0)) : 0;
  }
  return 0;
}

// The break minute as the box shows it: a stored number as that number, none (or anything that
// is not a number) as the off value.
int stored_break(const Json& profile) {
  const Json v = json::member(profile, "POMODORO_START");
  if (v.is_number_integer()) return static_cast<int>(std::clamp<long long>(v.get<long long>(), -2, 1000));
  if (v.is_number_float() && std::isfinite(v.get<double>()))
    return static_cast<int>(std::clamp(std::trunc(v.get<double>()), -2.0, 1000.0));
  return POMODORO_OFF;
}

// A time from the profile: the default when the field is absent; a stored value that is not a
// text reaches the picker as no text, which shows 00:00.
std::optional<QString> stored_time(const Json& profile, const char* key, const char* fallback) {
  if (!profile.is_object() || !profile.contains(key)) return QString::fromLatin1(fallback);
  const Json& v = profile.at(key);
  if (!v.is_string()) return std::nullopt;
  return QString::fromStdString(v.get<std::string>());
}

// A form row's label above its field. A wrapping label proposes a narrow width of its own (about
// twenty characters), and the form keeps a label above its field at that width: the label asks
// for its whole line instead, so that it wraps only where the box is really too narrow.
class RowLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize sizeHint() const override {
    const QSize wrapped = QLabel::sizeHint();
    const QMargins m = contentsMargins();
    // The wrapping measures the text's bounding box, which can be a pixel wider than its advance.
    const int text_width = fontMetrics().boundingRect(QRect(0, 0, 100000, 1000), Qt::TextSingleLine, text()).width();
    const int line = text_width + 1 + m.left() + m.right() + 2 * margin();
    return {std::max(wrapped.width(), line), wrapped.height()};
  }
};

QLabel* wrapping_label(const QString& text) {
  auto* l = new RowLabel(text);
  l->setWordWrap(true);
  l->setMinimumWidth(_WRAP_MIN_WIDTH);
  return l;
}

QSpinBox* small_spin(const char* name, int lo, int hi) {
  auto* s = new QSpinBox;
  s->setObjectName(QString::fromLatin1(name));
  s->setRange(lo, hi);
  s->setFixedWidth(SPIN_WIDTH);
  s->setAlignment(Qt::AlignCenter);
  // The step buttons say that the box holds a number that can be stepped.
  s->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  s->setProperty("stepButtons", true);
  return s;
}

// The words a table's duration text puts around its number, as the spin box's prefix and suffix:
// "{hours} h" gives "" and " h", "{hours} Std." gives "" and " Std.".
void set_unit(QSpinBox* box, const char* key, const char* placeholder) {
  const QString marker = QStringLiteral("\x01");
  const QString text = tr_key(key, {{placeholder, marker.toStdString()}});
  const qsizetype at = text.indexOf(marker);
  if (at < 0) return;
  box->setPrefix(text.left(at));
  box->setSuffix(text.mid(at + marker.size()));
}

// A masked text prompt; nothing when cancelled.
std::optional<QString> ask_masked(QWidget* parent, const char* object_name, const QString& title,
                                  const QString& label) {
  QPointer<QInputDialog> dlg = new QInputDialog(parent);
  dlg->setObjectName(QString::fromLatin1(object_name));
  dlg->setInputMode(QInputDialog::TextInput);
  dlg->setTextEchoMode(QLineEdit::Password);
  dlg->setWindowTitle(title);
  dlg->setLabelText(label);
  translate_buttons(*dlg);
  const int result = dlg->exec();
  if (!dlg) return std::nullopt;
  std::optional<QString> text;
  if (result == QDialog::Accepted) text = dlg->textValue();
  delete dlg;
  return text;
}

}  // namespace

ProfileBox::ProfileBox(const QString& title, const Json& profile, QWidget* parent) : QGroupBox(title, parent) {
  auto* form = new QFormLayout(this);
  form->setRowWrapPolicy(QFormLayout::WrapAllRows);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);  // leading edge; mirrored for RTL
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  form->setSpacing(10);

  limit = small_spin("limit", 0, 24);
  set_unit(limit, "rules_hours", "hours");
  limit->setValue(stored_hours(profile));

  pomo = small_spin("pomo", POMODORO_OFF, 59);
  set_unit(pomo, "dur_minutes", "minutes");
  // Shown at the minimum, i.e. for the off value, instead of "-1".
  pomo->setSpecialValueText(tr_key("pomo_off"));
  pomo->setValue(stored_break(profile));

  start = new TimePicker;
  start->setObjectName(QStringLiteral("start"));
  start->setTime(stored_time(profile, "BLOCK_START", "20:00"));
  end = new TimePicker;
  end->setObjectName(QStringLiteral("end"));
  end->setTime(stored_time(profile, "BLOCK_END", "07:00"));

  form->addRow(wrapping_label(tr_key("limit")), limit);
  form->addRow(wrapping_label(tr_key("pomo")), pomo);
  form->addRow(wrapping_label(tr_key("start")), start);
  form->addRow(wrapping_label(tr_key("end")), end);
}

Json ProfileBox::values() const {
  Json p = Json::object();
  p["DAILY_LIMIT_HOURS"] = limit->value();
  // 0 is a break at the full hour; only the off value means no break at all.
  p["POMODORO_START"] = pomo->value() == POMODORO_OFF ? Json(nullptr) : Json(pomo->value());
  p["BLOCK_START"] = start->timeString().toStdString();
  p["BLOCK_END"] = end->timeString().toStdString();
  return p;
}

SettingsTab::SettingsTab(std::function<void()> on_saved, std::function<void()> on_language_changed, QWidget* parent)
    : QWidget(parent), on_saved_(std::move(on_saved)), on_language_changed_(std::move(on_language_changed)) {
  setObjectName(QStringLiteral("settingsTab"));
  const Json cfg = history::load_config_raw();

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 16, 16, 16);
  root->setSpacing(10);
  notice = new ServiceNotice;
  root->addWidget(notice);

  // 1. Enforcement control first: pausing, resuming and the password are the everyday actions,
  // so they sit above the fold. One button says what applies now: Resume while paused, Pause
  // while running.
  auto* grp = new QGroupBox(tr_key("grp_ctrl"));
  grp->setObjectName(QStringLiteral("grp_ctrl"));
  auto* ctrl_row = new QHBoxLayout(grp);
  ctrl_row->setSpacing(8);
  btn_svc_start = new QPushButton(tr_key("btn_svc_start"));
  btn_svc_start->setObjectName(QStringLiteral("btn_svc_start"));
  btn_svc_stop = new QPushButton(tr_key("btn_svc_stop"));
  btn_svc_stop->setObjectName(QStringLiteral("btn_svc_stop"));
  set_style_property(btn_svc_stop, "danger", true);
  btn_pw = _secondary_btn(tr_key("btn_pw"));
  btn_pw->setObjectName(QStringLiteral("btn_pw"));
  for (QPushButton* b : {btn_svc_start, btn_svc_stop, btn_pw}) ctrl_row->addWidget(_capped(b));
  ctrl_row->addStretch(1);
  connect(btn_svc_start, &QPushButton::clicked, this, &SettingsTab::start_service);
  connect(btn_svc_stop, &QPushButton::clicked, this, &SettingsTab::stop_service);
  connect(btn_pw, &QPushButton::clicked, this, &SettingsTab::change_password);
  root->addWidget(grp);

  // 2. The two profiles share their row equally and never force the window wider.
  auto* profiles = new QHBoxLayout;
  profiles->setSpacing(10);
  weekday_box = new ProfileBox(tr_key("weekday"), json::member(cfg, "weekday"));
  weekday_box->setObjectName(QStringLiteral("profile_weekday"));
  weekend_box = new ProfileBox(tr_key("weekend"), json::member(cfg, "weekend"));
  weekend_box->setObjectName(QStringLiteral("profile_weekend"));
  for (ProfileBox* box : {weekday_box, weekend_box}) {
    box->setMinimumWidth(1);
    box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    profiles->addWidget(box, 1);
  }
  root->addLayout(profiles);

  // 3. Mode and language.
  QFrame* card = _card();
  auto* form = new QFormLayout(card);
  form->setContentsMargins(16, 12, 16, 12);
  form->setSpacing(10);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);

  mode_box = new QComboBox;
  mode_box->setObjectName(QStringLiteral("mode_box"));
  mode_box->setMinimumWidth(FIELD_MAX_WIDTH);
  // Shown in the language, stored as the configuration's own word.
  for (const char* m : MODES) mode_box->addItem(format_mode(m), QString::fromLatin1(m));
  const Json mode = json::member(cfg, "mode");
  const int mode_index = mode.is_string() ? mode_box->findData(QString::fromStdString(mode.get<std::string>())) : -1;
  mode_box->setCurrentIndex(mode_index >= 0 ? mode_index : 0);

  lang_box = new QComboBox;
  lang_box->setObjectName(QStringLiteral("lang_box"));
  lang_box->setMinimumWidth(FIELD_MAX_WIDTH);
  const std::string active = i18n::get_lang();
  int lang_index = 0;
  for (const auto& [code, name] : i18n::SUPPORTED_LANGS()) {
    if (code == active) lang_index = lang_box->count();
    lang_box->addItem(QString::fromStdString(name), QString::fromStdString(code));
  }
  lang_box->setCurrentIndex(lang_box->count() > 0 ? lang_index : -1);
  // Connected only now, so that filling the box is not taken for a pick.
  connect(lang_box, &QComboBox::currentIndexChanged, this, &SettingsTab::on_language_picked);

  form->addRow(new QLabel(tr_key("lbl_mode")), mode_box);
  form->addRow(new QLabel(tr_key("lbl_lang")), lang_box);
  root->addWidget(card);

  // 4. Save.
  btn_save = new QPushButton(tr_key("btn_save"));
  btn_save->setObjectName(QStringLiteral("btn_save"));
  connect(btn_save, &QPushButton::clicked, this, &SettingsTab::save);
  root->addWidget(_centred(_capped(btn_save)));

  // 5. The update check. It runs in the background; the button waits for it, so that a second
  // click does not stack a second check behind the first.
  btn_update = _secondary_btn(tr_key("btn_update"));
  btn_update->setObjectName(QStringLiteral("btn_update"));
  connect(btn_update, &QPushButton::clicked, this, [this] {
    btn_update->setEnabled(false);
    UpdateCheck* check = start_update_check(this);
    QPointer<QPushButton> button = btn_update;
    connect(check, &UpdateCheck::finished, this, [button] {
      if (button) button->setEnabled(true);
    });
  });
  root->addWidget(_centred(_capped(btn_update)));

  root->addStretch(1);
  refresh_controls();
}

void SettingsTab::refresh_controls() {
  // Quiet: a missing file would otherwise be logged on every tick. Missing still means started.
  const Json cfg = config::read_config(config::config_path(), true);
  const bool started = config::enforcement_started(cfg);
  // The pause switch is read as the service reads it.
  const Json paused_value = json::member(cfg, "paused");
  const bool paused = !paused_value.is_null() && json::truthy(paused_value);
  btn_svc_start->setVisible(started && paused);
  btn_svc_stop->setVisible(started && !paused);
}

Json SettingsTab::save_record() const {
  // The blocklist and the window-title switch are sent as stored right now, so that a change the
  // DNS or History tab saved a moment ago is not undone by this older view.
  const Json cfg = history::load_config_raw();
  Json blocklist = json::member(cfg, "DNS_BLOCKLIST");
  if (blocklist.is_null()) blocklist = Json::array();
  const Json titles = json::member(cfg, "TRACK_WINDOW_TITLES");
  Json record = Json::object();
  record["mode"] = mode_box->currentData().toString().toStdString();
  record["DNS_BLOCKLIST"] = blocklist;
  record["TRACK_WINDOW_TITLES"] = titles.is_boolean() ? titles.get<bool>() : false;
  record["weekday"] = weekday_box->values();
  record["weekend"] = weekend_box->values();
  return record;
}

void SettingsTab::send_gated(const std::string& action, const std::optional<Json>& payload, const char* success_key) {
  const std::optional<QString> password = ask_password(this);
  if (!password) return;
  report(control::send_command(action, password->toStdString(), payload), success_key);
}

void SettingsTab::report(const Json& reply, const char* success_key) {
  if (json::member(reply, "ok") == Json(true)) {
    show_ok(this, tr_key(success_key));
    if (on_saved_) on_saved_();
  } else {
    show_failed(this, reply);
  }
}

namespace {

// The configuration the service would enforce after `record` is saved over the stored one.
Json after_save(const Json& record) {
  Json cfg = history::load_config_raw();
  if (!cfg.is_object()) cfg = Json::object();
  for (auto it = record.begin(); it != record.end(); ++it) cfg[it.key()] = it.value();
  return cfg;
}

}  // namespace

void SettingsTab::save() {
  const Json record = save_record();
  // Saved rules bite on the service's next tick when enforcement runs: a 0-hour limit or a block
  // window that holds now would shut the computer down with no word, so say it and ask first.
  const Json cfg = after_save(record);
  if (config::enforcement_started(cfg) && !history::compute_status().paused &&
      !confirm_enforcing(this, cfg, clock_->now(), history::compute_status().used_s, tr_key("confirm_save_now")))
    return;
  const std::optional<QString> password = ask_password(this);
  if (!password) return;
  Json payload = Json::object();
  payload["config"] = record;
  const Json reply = control::send_command("save_config", password->toStdString(), payload);
  report(reply, "msg_saved");
}

void SettingsTab::start_service() {
  // Resuming enforces the stored rules at once.
  const Json cfg = history::load_config_raw();
  if (config::enforcement_started(cfg) &&
      !confirm_enforcing(this, cfg, clock_->now(), history::compute_status().used_s, tr_key("confirm_resume_now")))
    return;
  send_gated("resume", std::nullopt, "msg_resumed");
}

void SettingsTab::set_service_state(ServiceState state) {
  notice->show_state(state);
  const bool answers = state == ServiceState::running;
  for (QPushButton* b : {btn_save, btn_svc_start, btn_svc_stop, btn_pw}) b->setEnabled(answers);
}

void SettingsTab::stop_service() { send_gated("pause", std::nullopt, "msg_paused"); }

void SettingsTab::change_password() {
  // Any answer but a clear "a password is set" (an unreachable service included) means the first
  // password: set_password then reports the service's own refusal or the client's failure.
  const Json status = control::send_command("status");
  const Json data = json::member(status, "data");
  const bool password_set = json::member(data, "password_set") == Json(true);

  std::optional<QString> current;
  if (password_set) {
    current = ask_password(this, tr_key("dlg_cur_pw"));
    if (!current) return;
  }
  const auto fresh = ask_masked(this, "newPasswordDialog", tr_key("dlg_new_pw_title"), tr_key("dlg_new_pw_label"));
  if (!fresh || fresh->isEmpty()) return;
  const auto again = ask_masked(this, "confirmPasswordDialog", tr_key("dlg_confirm_title"), tr_key("dlg_reenter"));
  if (!again) return;
  if (*fresh != *again) {
    show_failed(this, tr_key("dlg_pw_mismatch"));
    return;
  }
  Json payload = Json::object();
  payload["new_password"] = fresh->toStdString();
  const Json reply = password_set ? control::send_command("change_password", current->toStdString(), payload)
                                  : control::send_command("set_password", std::nullopt, payload);
  report(reply, "msg_pw_updated");
}

void SettingsTab::on_language_picked(int index) {
  if (index < 0) return;
  const std::string code = lang_box->itemData(index).toString().toStdString();
  // A preference that cannot be written is logged there; the window is rebuilt in the new
  // language all the same for this run.
  i18n::save_lang_pref(code);
  if (!on_language_changed_) return;
  // The callback rebuilds the window and deletes this tab with it: it runs once the combo box's
  // own signal has returned, never from inside it.
  QTimer::singleShot(0, QCoreApplication::instance(), [cb = on_language_changed_] { cb(); });
}

}  // namespace hw::gui
