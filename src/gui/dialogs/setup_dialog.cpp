#include "gui/dialogs/setup_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "control/client.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "gui/style/palette.h"
#include "gui/widgets/widgets.h"
#include "history/rule_text.h"

namespace hw::gui {

namespace {

using hw::json::Json;

// The dialog's own texts: no border, no background of their own.
QLabel* text_label(const QString& text, const QString& style, bool wrap = true, const char* name = nullptr) {
  auto* l = new QLabel(text);
  if (name) l->setObjectName(name);
  l->setWordWrap(wrap);
  l->setStyleSheet(QString("border: none; background: %1; %2").arg(palette::TRANSPARENT, style));
  return l;
}

QString colour(const char* token) { return QString("color: %1;").arg(token); }

const char* severity_colour(const std::string& severity) {
  if (severity == history::SEVERITY_BLOCK || severity == history::SEVERITY_LIMIT) return palette::DANGER;
  if (severity == history::SEVERITY_POMODORO) return palette::WARNING;
  return palette::SUCCESS;
}

}  // namespace

bool confirm_enforcing(QWidget* parent, const Json& cfg, SysTime now, long long used_seconds, const QString& question) {
  const auto [severity, text] = history::start_now_message(cfg, now, used_seconds);
  if (severity == history::SEVERITY_OK) return true;
  return ask_yes_no(parent, tr_key("setup_title"), QString::fromStdString(text) + "\n\n" + question);
}

bool confirm_start(QWidget* parent, SysTime now, long long used_seconds) {
  return confirm_enforcing(parent, config::read_config(true), now, used_seconds, tr_key("confirm_start_now"));
}

bool confirm_start(QWidget* parent) { return confirm_start(parent, system_clock().now()); }

SetupDialog::SetupDialog(QWidget* parent, bool password_set, Clock* clock)
    : QDialog(parent), clock_(clock ? clock : &system_clock()), password_set_(password_set) {
  setObjectName("setupDialog");
  setStyleSheet(QString("QDialog#setupDialog { background: %1; }").arg(palette::GROUND));
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  outer_->setSpacing(0);
  setFixedWidth(620);
  build();
}

void SetupDialog::build() {
  // What was typed survives a rebuild in another language.
  const QString typed = password_ ? password_->text() : QString();
  const QString typed_again = confirm_ ? confirm_->text() : QString();
  if (contents_) {
    outer_->removeWidget(contents_);
    contents_->hide();
    // Deleted later: the language box that asked for this rebuild is still delivering its signal.
    contents_->deleteLater();
    contents_ = nullptr;
    password_ = confirm_ = nullptr;
    lang_box_ = nullptr;
  }

  setWindowTitle(tr_key("setup_title"));
  setLayoutDirection(i18n::is_rtl() ? Qt::RightToLeft : Qt::LeftToRight);
  const Json cfg = config::read_config(true);

  contents_ = new QWidget;
  contents_->setObjectName("setupContents");
  auto* col = new QVBoxLayout(contents_);
  col->setContentsMargins(0, 0, 0, 20);
  col->setSpacing(0);

  // Header band.
  auto* header = new QFrame;
  header->setObjectName("setupHeader");
  header->setFixedHeight(72);
  header->setStyleSheet(QString("QFrame#setupHeader { background: %1; border: none; border-radius: 0px; }")
                            .arg(QString::fromStdString(palette::brand_gradient())));
  auto* hl = new QVBoxLayout(header);
  QLabel* title = text_label(tr_key("setup_title"), colour(palette::TEXT_PRIMARY) + " font-size: 18px; font-weight: bold;",
                             false, "setupTitle");
  title->setAlignment(Qt::AlignCenter);
  hl->addWidget(title);
  col->addWidget(header);

  auto* body = new QWidget;
  body->setObjectName("setupBody");
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(28, 20, 28, 0);
  bl->setSpacing(14);
  col->addWidget(body);

  bl->addWidget(text_label(tr_key("welcome_lead"), colour(palette::TEXT_PRIMARY) + " font-size: 14px; font-weight: 600;",
                           true, "welcomeLead"));

  auto* points = new QVBoxLayout;
  points->setSpacing(4);
  const QString bar_style =
      QString("background: %1; border-radius: 2px; border: none;").arg(QString::fromStdString(palette::brand_gradient_towards(0, 1)));
  for (const char* key : {"welcome_point_limit", "welcome_point_block", "welcome_point_break"}) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* bar = new QFrame;
    bar->setFixedSize(4, 18);
    bar->setStyleSheet(bar_style);
    row->addWidget(bar, 0, Qt::AlignTop);
    QLabel* text = text_label(tr_key(key), colour(palette::TEXT_SECONDARY), true, key);
    row->addWidget(text, 1);
    points->addLayout(row);
  }
  bl->addLayout(points);

  bl->addWidget(text_label(tr_key("welcome_nothing_until_start"), colour(palette::TEXT_MUTED) + " font-size: 12px;",
                           true, "nothingUntilStart"));

  // Both profiles' rules side by side.
  auto* rules = new QFrame;
  rules->setObjectName("rules");
  rules->setStyleSheet(QString("QFrame#rules { background: %1; border: 1px solid %2; border-radius: %3; }")
                           .arg(palette::SURFACE, palette::BORDER, palette::RADIUS_MD));
  auto* grid = new QGridLayout(rules);
  grid->setContentsMargins(16, 12, 16, 12);
  grid->setHorizontalSpacing(18);
  grid->setVerticalSpacing(8);
  const QString heading_style = colour(palette::TEXT_MUTED) + " font-size: 11px; font-weight: 600;";
  const char* headings[] = {"rules_col_limit", "rules_col_shutdown", "rules_col_sleep"};
  for (int c = 0; c < 3; ++c) grid->addWidget(text_label(tr_key(headings[c]), heading_style, false), 0, c + 1);
  const char* profiles[] = {"weekday", "weekend"};
  for (int r = 0; r < 2; ++r) {
    grid->addWidget(text_label(tr_key(profiles[r]), colour(palette::TEXT_SECONDARY) + " font-weight: 600;", false),
                    r + 1, 0);
    const Json profile = cfg.contains(profiles[r]) && cfg[profiles[r]].is_object() ? cfg[profiles[r]]
                                                                                   : config::default_profile();
    const auto cells = history::rule_cells(profile);
    for (int c = 0; c < 3; ++c) {
      const QString style = colour(palette::TEXT_PRIMARY) + " font-size: 13px;" + (c == 0 ? " font-weight: 700;" : "");
      QLabel* cell = text_label(QString::fromStdString(cells[static_cast<size_t>(c)]), style, false);
      cell->setObjectName(QString("rule_%1_%2").arg(profiles[r]).arg(c));
      grid->addWidget(cell, r + 1, c + 1);
    }
  }
  grid->setColumnStretch(2, 1);
  grid->setColumnStretch(3, 1);
  bl->addWidget(rules);
  // A long rule text widens the dialog instead of being clipped (measured with the texts' own fonts).
  rules->ensurePolished();
  setFixedWidth(std::max(620, rules->sizeHint().width() + 56));

  // What pressing Start would do this minute.
  const auto [severity, now_text] = history::start_now_message(cfg, clock_->now());
  const char* tone = severity_colour(severity);
  auto* now = new QFrame;
  now->setObjectName("now");
  now->setProperty("severity", QString::fromStdString(severity));
  // The accent edge marks where the panel's lines start, as the bars beside the points above do:
  // the right-hand edge in a right-to-left language. Style sheets do not mirror a named side.
  const QString leading_edge = i18n::is_rtl() ? "border-right" : "border-left";
  now->setStyleSheet(QString("QFrame#now { background: %1; border: 1px solid %2; %4: 4px solid %2; "
                             "border-radius: %3; }")
                         .arg(palette::SURFACE, tone, palette::RADIUS_SM, leading_edge));
  auto* nl = new QVBoxLayout(now);
  nl->setContentsMargins(14, 10, 14, 10);
  nl->setSpacing(2);
  nl->addWidget(text_label(tr_key("welcome_now_title"), colour(tone) + " font-size: 11px; font-weight: 700;", true,
                           "nowTitle"));
  nl->addWidget(text_label(QString::fromStdString(now_text),
                           colour(palette::TEXT_PRIMARY) +
                               (severity == history::SEVERITY_OK ? " font-weight: 400;" : " font-weight: 600;"),
                           true, "nowText"));
  bl->addWidget(now);

  // Language and password.
  auto* form = new QFormLayout;
  form->setSpacing(10);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lang_box_ = new QComboBox;
  lang_box_->setObjectName("languageBox");
  const std::string active = i18n::get_lang();
  int current = 0;
  const auto& langs = i18n::SUPPORTED_LANGS();
  for (size_t i = 0; i < langs.size(); ++i) {
    lang_box_->addItem(QString::fromStdString(langs[i].second), QString::fromStdString(langs[i].first));
    if (langs[i].first == active) current = static_cast<int>(i);
  }
  lang_box_->setCurrentIndex(current);
  connect(lang_box_, &QComboBox::currentIndexChanged, this, &SetupDialog::language_chosen);
  form->addRow(tr_key("setup_lang"), lang_box_);

  password_ = new QLineEdit(typed);
  password_->setObjectName("passwordField");
  password_->setEchoMode(QLineEdit::Password);
  // No placeholder: bullets in an empty field read as a password already typed.
  if (password_set_) {
    form->addRow(tr_key("dlg_pw_label"), password_);
  } else {
    confirm_ = new QLineEdit(typed_again);
    confirm_->setObjectName("passwordConfirmField");
    confirm_->setEchoMode(QLineEdit::Password);
    form->addRow(tr_key("setup_pw"), password_);
    form->addRow(tr_key("setup_pw_confirm"), confirm_);
  }
  bl->addLayout(form);

  if (!password_set_) {
    bl->addWidget(text_label(tr_key("welcome_pw_warning"), colour(palette::WARNING) + " font-weight: 600;", true,
                             "passwordWarning"));
  }

  auto* buttons = new QHBoxLayout;
  QPushButton* cancel = _secondary_btn(tr_key("btn_cancel"));
  cancel->setObjectName("cancelButton");
  QPushButton* review = _secondary_btn(tr_key("btn_review_first"));
  review->setObjectName("reviewButton");
  auto* start = new QPushButton(tr_key("btn_start_now"));
  start->setObjectName("startButton");
  for (QPushButton* b : {cancel, review}) b->setAutoDefault(false);
  start->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  buttons->addWidget(review);
  buttons->addWidget(start);
  bl->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(review, &QPushButton::clicked, this, [this] { finish(REVIEW); });
  connect(start, &QPushButton::clicked, this, [this] { finish(START); });

  outer_->addWidget(contents_);
  if (isVisible()) fit_height();
}

void SetupDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  fit_height();
}

void SetupDialog::fit_height() {
  // The width is fixed, so each wrapping text gets the height it needs at its real width.
  if (auto* l = contents_->layout()) l->activate();
  layout()->activate();
  for (QLabel* label : contents_->findChildren<QLabel*>()) {
    if (label->wordWrap()) label->setMinimumHeight(label->heightForWidth(label->width()));
  }
  adjustSize();
}

void SetupDialog::language_chosen(int index) {
  if (!lang_box_ || index < 0) return;
  const std::string code = lang_box_->itemData(index).toString().toStdString();
  if (code.empty() || code == i18n::get_lang()) return;
  i18n::save_lang_pref(code);  // a failure is logged; the dialog goes on in the chosen language
  i18n::set_lang(code);
  install_qt_translations(code);
  build();
}

void SetupDialog::report_failure(const Json& reply) {
  message_box(this, QMessageBox::Critical, tr_key("setup_title"), reply_error(reply));
}

void SetupDialog::finish(const QString& choice) {
  const QString pw = password_->text();
  if (pw.isEmpty()) {
    message_box(this, QMessageBox::Warning, tr_key("setup_title"), tr_key("setup_pw_empty"));
    return;
  }
  if (!password_set_ && confirm_ && confirm_->text() != pw) {
    message_box(this, QMessageBox::Warning, tr_key("setup_title"), tr_key("setup_pw_mismatch"));
    return;
  }
  if (choice == START && !confirm_start(this, clock_->now())) return;

  i18n::save_lang_pref(lang_box_->currentData().toString().toStdString());

  if (!password_set_) {
    const Json reply = control::send_command("set_password", std::nullopt, Json{{"new_password", pw.toStdString()}});
    if (!reply.value("ok", false)) {
      report_failure(reply);
      return;
    }
    password_set_ = true;
  }
  if (choice == START) {
    const Json reply = control::send_command("start_enforcement", pw.toStdString());
    if (!reply.value("ok", false)) {
      report_failure(reply);
      return;
    }
  }
  choice_ = choice;
  accept();
}

}  // namespace hw::gui
