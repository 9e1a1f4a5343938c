#include "gui/tabs/status_tab.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <optional>

#include "control/client.h"
#include "foundation/config.h"
#include "gui/dialogs/setup_dialog.h"
#include "gui/style/palette.h"
#include "gui/widgets/locale_format.h"
#include "gui/widgets/interruption_text.h"
#include "gui/widgets/widgets.h"
#include "history/usage_db.h"

namespace hw::gui {

namespace {

QString json_text(const hw::json::Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return QString();
  return QString::fromStdString(v.dump());
}

QLabel* value_label(const char* name) {
  auto* l = new QLabel("-");
  l->setObjectName(name);
  l->setStyleSheet("font-weight: 500; border: none;");
  return l;
}

}  // namespace

QString usage_chunk_colour(int percent) {
  if (percent >= 80) return palette::DANGER;
  if (percent >= 50) return palette::WARNING;
  return QString::fromStdString(palette::brand_gradient_towards(1, 0));
}

StatusTab::StatusTab(QWidget* parent) : QWidget(parent), clock_(&system_clock()) { build(); }

StatusTab::StatusTab(const history::UsageDB* usage_db, Clock* clock, QWidget* parent)
    : QWidget(parent), usage_db_(usage_db), clock_(clock ? clock : &system_clock()) {
  build();
}

void StatusTab::build() {
  setObjectName("statusTab");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(10);

  notice_ = new ServiceNotice;
  col->addWidget(notice_);

  pill_ = new QLabel("-");
  pill_->setObjectName("statusPill");
  pill_->setAlignment(Qt::AlignCenter);
  pill_->setFixedHeight(38);
  col->addWidget(pill_);

  not_started_row_ = new QWidget;
  not_started_row_->setObjectName("notStartedRow");
  auto* ns = new QHBoxLayout(not_started_row_);
  ns->setContentsMargins(0, 0, 0, 0);
  auto* note = new QLabel(tr_key("status_not_started_note"));
  note->setObjectName("notStartedNote");
  note->setWordWrap(true);
  note->setStyleSheet(QString("color: %1; border: none;").arg(palette::TEXT_SECONDARY));
  start_button_ = new QPushButton(tr_key("btn_start_now"));
  start_button_->setObjectName("startButton");
  ns->addWidget(note, 1);
  ns->addWidget(start_button_);
  connect(start_button_, &QPushButton::clicked, this, [this] { start_enforcement(); });
  not_started_row_->hide();
  col->addWidget(not_started_row_);

  QFrame* time_card = _card();
  auto* tc = new QVBoxLayout(time_card);
  tc->setContentsMargins(24, 16, 24, 16);
  tc->setSpacing(6);
  remaining_ = new QLabel("-");
  remaining_->setObjectName("remainingLabel");
  remaining_->setAlignment(Qt::AlignCenter);
  remaining_->setStyleSheet(
      QString("color: %1; font-size: 52px; font-weight: bold; border: none;").arg(palette::ACCENT));
  auto* caption = new QLabel(tr_key("lbl_remaining"));
  caption->setObjectName("remainingCaption");
  caption->setAlignment(Qt::AlignCenter);
  caption->setStyleSheet(QString("color: %1; font-size: 11px; border: none;").arg(palette::TEXT_MUTED));
  bar_ = new QProgressBar;
  bar_->setObjectName("usageBar");
  bar_->setRange(0, 100);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(8);
  usage_line_ = new QLabel("-");
  usage_line_->setObjectName("usageLine");
  usage_line_->setAlignment(Qt::AlignCenter);
  usage_line_->setStyleSheet(QString("color: %1; font-size: 11px; border: none;").arg(palette::TEXT_MUTED));
  tc->addWidget(remaining_);
  tc->addWidget(caption);
  tc->addWidget(bar_);
  tc->addWidget(usage_line_);
  col->addWidget(time_card);

  QFrame* rules_card = _card();
  auto* form = new QFormLayout(rules_card);
  form->setContentsMargins(20, 14, 20, 14);
  form->setSpacing(9);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Values stay beside their labels; grown fields would push Latin values to the far edge in
  // right-to-left languages.
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  const QString label_style = QString("color: %1; font-size: 12px; border: none;").arg(palette::TEXT_SECONDARY);
  auto row = [&](const char* key, QLabel* value) {
    auto* l = new QLabel(tr_key(key));
    l->setStyleSheet(label_style);
    form->addRow(l, value);
  };
  profile_ = value_label("profileValue");
  pomo_ = value_label("pomoValue");
  block_ = value_label("blockValue");
  mode_ = value_label("modeValue");
  next_ = value_label("nextValue");
  row("lbl_next", next_);
  row("lbl_profile", profile_);
  row("lbl_pomo", pomo_);
  row("lbl_block", block_);
  row("lbl_mode", mode_);
  col->addWidget(rules_card);

  auto* refresh_row = new QHBoxLayout;
  refresh_row->addStretch(1);
  QPushButton* refresh_button = _secondary_btn(tr_key("btn_refresh"));
  refresh_button->setObjectName("refreshButton");
  refresh_button->setFixedWidth(100);
  // The width is fixed, so the usual 16 px side padding would leave the word only 66 px; the
  // translations of "Refresh" need up to about 85.
  refresh_button->setStyleSheet(QStringLiteral("padding-left: 6px; padding-right: 6px;"));
  connect(refresh_button, &QPushButton::clicked, this, [this] { refresh(); });
  refresh_row->addWidget(refresh_button);
  col->addLayout(refresh_row);
  col->addStretch(1);

  refresh();
}

history::Status StatusTab::read_status() const {
  if (usage_db_) return history::compute_status(*usage_db_, clock_->now());
  return history::compute_status();
}

PillState status_pill(ServiceState service, bool started, bool paused, const history::Interruption& active) {
  if (service == ServiceState::not_running) return {tr_key("status_service_down"), palette::DANGER};
  if (service == ServiceState::starting) return {tr_key("status_service_starting"), palette::WARNING};
  if (!started) return {tr_key("status_not_started"), palette::WARNING};
  if (paused) return {tr_key("status_paused"), palette::DANGER};
  if (active.kind == history::INTERRUPT_POMODORO) return {active_interruption_text(active), palette::WARNING};
  if (!active.kind.empty()) return {active_interruption_text(active), palette::DANGER};
  return {tr_key("status_running"), palette::SUCCESS};
}

void StatusTab::set_service_state(ServiceState state) {
  notice_->show_state(state);
  start_button_->setEnabled(state == ServiceState::running);
}

history::Status StatusTab::refresh() {
  const history::Status s = read_status();
  const history::Json cfg = history::load_config_raw();
  const bool started = config::enforcement_started(cfg);
  const ServiceState service = query_service().state;
  set_service_state(service);

  not_started_row_->setVisible(!started);

  const SysTime now = clock_->now();
  const history::Interruption active = history::active_interruption(cfg, now, s.used_s);
  const PillState pill = status_pill(service, started, s.paused, active);
  pill_->setText("  " + pill.text + "  ");
  pill_->setStyleSheet(QString("background: %1; color: %2; border-radius: 19px; font-weight: bold; font-size: 13px;")
                           .arg(palette::SURFACE_HOVER, pill.colour));

  // What comes next: a reached limit stays until the day ends; otherwise the soonest start.
  if (active.kind == history::INTERRUPT_LIMIT) {
    next_->setText(next_interruption_text(active, s.mode));
  } else {
    const std::vector<history::Interruption> upcoming = history::upcoming_interruptions(cfg, now);
    next_->setText(next_interruption_text(upcoming.empty() ? history::Interruption{} : upcoming.front(), s.mode));
  }

  remaining_->setText(format_minutes(static_cast<int>(std::clamp<long long>(s.remaining_min, INT_MIN + 1LL, INT_MAX))));

  const long long limit_min = s.limit_h * 60;
  if (limit_min > 0) {
    const int percent = static_cast<int>(std::min<long long>(100, s.used_min * 100 / limit_min));
    bar_->setValue(percent);
    bar_->setStyleSheet(QString("QProgressBar { border: none; border-radius: 4px; background: %1; }"
                                "QProgressBar::chunk { border-radius: 4px; background: %2; }")
                            .arg(palette::BORDER, usage_chunk_colour(percent)));
    usage_line_->setText(tr_key("status_used_of_total",
                                {{"used", format_minutes(static_cast<int>(std::min<long long>(s.used_min, INT_MAX))).toStdString()},
                                 {"total", format_minutes(static_cast<int>(std::min<long long>(limit_min, INT_MAX))).toStdString()}}));
  } else {
    bar_->setValue(0);
    usage_line_->setText("-");
  }

  profile_->setText(format_profile(s.profile_name));
  std::optional<int> break_minute;
  if (s.pomodoro.is_number_integer()) break_minute = static_cast<int>(std::clamp<long long>(s.pomodoro.get<long long>(), -1, 60));
  pomo_->setText(s.pomodoro.is_null() || break_minute ? format_break(break_minute) : json_text(s.pomodoro));
  block_->setText(format_clock_range(json_text(s.block_start), json_text(s.block_end)));
  mode_->setText(format_mode(s.mode));
  return s;
}

void StatusTab::start_enforcement() {
  const std::optional<QString> password = ask_password(this);
  if (!password) return;
  if (!confirm_start(this, clock_->now(), read_status().used_s)) return;
  const hw::json::Json reply = control::send_command("start_enforcement", password->toStdString());
  if (!reply.value("ok", false)) show_failed(this, reply);
  refresh();
}

}  // namespace hw::gui
