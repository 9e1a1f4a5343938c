#include "gui/tabs/app_breakdown.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "control/client.h"
#include "foundation/config.h"
#include "foundation/json_text.h"
#include "gui/style/palette.h"
#include "gui/widgets/locale_format.h"
#include "gui/widgets/widgets.h"
#include "history/app_usage_db.h"
#include "history/status.h"

namespace hw::gui {

namespace {

using Json = hw::json::Json;

constexpr const char* TRACK_TITLES = "TRACK_WINDOW_TITLES";

QLabel* note_label(const char* name, int px) {
  auto* l = new QLabel;
  l->setObjectName(QString::fromLatin1(name));
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(QLatin1String(palette::TEXT_SECONDARY)).arg(px));
  return l;
}

QTableWidget* plain_table(const char* name, const QStringList& headers, bool row_selection) {
  auto* t = new QTableWidget(0, static_cast<int>(headers.size()));
  t->setObjectName(QString::fromLatin1(name));
  t->setHorizontalHeaderLabels(headers);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setAlternatingRowColors(true);
  t->setShowGrid(false);
  t->verticalHeader()->setVisible(false);
  t->setWordWrap(false);
  if (row_selection) {
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
  }
  return t;
}

QTableWidgetItem* duration_item(long long seconds) {
  auto* item = new QTableWidgetItem(_duration_text(seconds));
  item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return item;
}

// Sizing a column to its contents on every cell written makes a fill quadratic in the rows: the
// columns are sized once, when the fill is done.
class ResizePause {
 public:
  explicit ResizePause(QTableWidget* table) : header_(table->horizontalHeader()) {
    for (int i = 0; i < header_->count(); ++i) {
      modes_.push_back(header_->sectionResizeMode(i));
      if (modes_.back() == QHeaderView::ResizeToContents) header_->setSectionResizeMode(i, QHeaderView::Interactive);
    }
  }
  ~ResizePause() {
    for (int i = 0; i < static_cast<int>(modes_.size()); ++i) header_->setSectionResizeMode(i, modes_[static_cast<size_t>(i)]);
  }
  ResizePause(const ResizePause&) = delete;
  ResizePause& operator=(const ResizePause&) = delete;

 private:
  QHeaderView* header_;
  std::vector<QHeaderView::ResizeMode> modes_;
};

// Read quietly: the panel reloads every five seconds, and a missing file would be logged each time.
bool titles_recorded() {
  return json::member(config::read_config(config::config_path(), true), TRACK_TITLES) == Json(true);
}

}  // namespace

QString _duration_text(long long seconds) {
  if (seconds < 0) seconds = 0;
  // Hours and minutes from an hour on; below that minutes and seconds, so that a short visit
  // still shows.
  if (seconds >= 3600 || seconds % 60 == 0) return format_seconds(seconds);
  return tr_key("dur_minutes_seconds", {{"minutes", format_number(seconds / 60).toStdString()},
                                        {"seconds", format_number(seconds % 60).toStdString()}});
}

AppBreakdown::AppBreakdown(history::AppUsageDB* store, std::function<std::string()> sampling_reason,
                           QWidget* parent)
    : QWidget(parent), store_(store), sampling_reason_(std::move(sampling_reason)) {
  setObjectName(QStringLiteral("appBreakdown"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(6);

  heading = new QLabel;
  heading->setObjectName(QStringLiteral("breakdownHeading"));
  heading->setTextFormat(Qt::PlainText);
  heading->setStyleSheet(QStringLiteral("font-weight: 600; color: %1;").arg(QLatin1String(palette::TEXT_SECONDARY)));
  root->addWidget(heading);

  sampling_note = note_label("samplingNote", 11);
  sampling_note->hide();
  root->addWidget(sampling_note);

  auto* row = new QHBoxLayout;
  row->setSpacing(10);

  apps_table = plain_table("appsTable", {tr_key("col_app"), tr_key("col_exe"), tr_key("col_time")}, true);
  apps_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  apps_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  apps_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  connect(apps_table, &QTableWidget::itemSelectionChanged, this, &AppBreakdown::_on_app_selection_changed);
  row->addWidget(apps_table, 3);

  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  titles_switch = new CheckRow(tr_key("track_titles_toggle"));
  titles_switch->setObjectName(QStringLiteral("titlesSwitch"));
  titles_switch->setChecked(json::member(history::load_config_raw(), TRACK_TITLES) == Json(true));
  connect(titles_switch->box, &QCheckBox::toggled, this, &AppBreakdown::_on_switch_toggled);
  titles->addWidget(titles_switch);
  privacy_note = note_label("titlesPrivacyNote", 11);
  privacy_note->setText(tr_key("track_titles_privacy_note"));
  titles->addWidget(privacy_note);
  titles_label = note_label("titlesLabel", 12);
  // It names an application as the sampler found it: never markup.
  titles_label->setTextFormat(Qt::PlainText);
  titles->addWidget(titles_label);
  titles_table = plain_table("titlesTable", {tr_key("col_title"), tr_key("col_time")}, false);
  titles_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  titles_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  titles->addWidget(titles_table);
  row->addLayout(titles, 2);

  root->addLayout(row, 3);
}

std::optional<QString> AppBreakdown::selected_app() const {
  const QList<QTableWidgetItem*> items = apps_table->selectedItems();
  for (QTableWidgetItem* item : items)
    if (item->column() == 0) return item->text();
  return std::nullopt;
}

void AppBreakdown::show_date(const QString& date) {
  date_ = date;
  reload();
}

void AppBreakdown::reload() {
  heading->setText(tr_key("tab_apps") + QStringLiteral(" \u2014 ") + isolated(format_date_text(date_)));

  const std::string reason = sampling_reason_ ? sampling_reason_() : std::string();
  if (reason.empty()) {
    sampling_note->hide();
  } else {
    sampling_note->setText(tr_key("sampling_" + reason));
    sampling_note->show();
  }

  const std::optional<QString> remembered = selected_app();
  const std::vector<history::AppRow> rows =
      store_ ? store_->fetch_apps(date_.toStdString()) : std::vector<history::AppRow>{};
  {
    const QSignalBlocker block_table(apps_table);
    const QSignalBlocker block_selection(apps_table->selectionModel());
    const ResizePause pause(apps_table);
    apps_table->clearSelection();
    apps_table->setRowCount(static_cast<int>(rows.size()));
    int keep = -1;
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      const history::AppRow& r = rows[static_cast<size_t>(i)];
      const QString app = QString::fromStdString(r.app);
      apps_table->setItem(i, 0, new QTableWidgetItem(app));
      apps_table->setItem(i, 1, new QTableWidgetItem(ltr_isolated(QString::fromStdString(r.exe_path))));
      apps_table->setItem(i, 2, duration_item(r.seconds));
      if (keep < 0 && remembered && app == *remembered) keep = i;
    }
    if (!rows.empty()) select_whole_row(apps_table, keep >= 0 ? keep : 0);
  }
  // The table repaints the rows it was told about; the selection change was silent.
  apps_table->viewport()->update();

  if (rows.empty()) {
    _clear_titles(tr_key("titles_none"));
    return;
  }
  if (const auto app = selected_app()) _reload_titles(*app);
}

void AppBreakdown::_clear_titles(const QString& label) {
  titles_label->setText(label);
  titles_table->setRowCount(0);
}

void AppBreakdown::_reload_titles(const QString& app) {
  // Titles recorded while the switch was on stay in the store; they are hidden while it is off.
  if (!titles_recorded() || !store_) {
    _clear_titles(tr_key("titles_none"));
    return;
  }
  const std::vector<history::WindowRow> rows = store_->fetch_windows(date_.toStdString(), app.toStdString());
  if (rows.empty()) {
    _clear_titles(tr_key("titles_none"));
    return;
  }
  titles_label->setText(tr_key("titles_for", {{"app", app.toStdString()}}));
  const ResizePause pause(titles_table);
  titles_table->setRowCount(static_cast<int>(rows.size()));
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const history::WindowRow& r = rows[static_cast<size_t>(i)];
    titles_table->setItem(i, 0, new QTableWidgetItem(isolated(QString::fromStdString(r.title))));
    titles_table->setItem(i, 1, duration_item(r.seconds));
  }
}

void AppBreakdown::_on_app_selection_changed() {
  const std::optional<QString> app = selected_app();
  if (!app) {
    _clear_titles(QString());
    return;
  }
  _reload_titles(*app);
}

void AppBreakdown::_set_switch_silently(bool on) {
  const QSignalBlocker block(titles_switch->box);
  titles_switch->setChecked(on);
}

void AppBreakdown::_on_switch_toggled(bool on) {
  const std::optional<QString> password = ask_password(this);
  if (!password) {
    _set_switch_silently(!on);
    return;
  }
  Json record = history::load_config_raw();
  if (!record.is_object()) record = Json::object();
  record[TRACK_TITLES] = on;
  Json payload = Json::object();
  payload["config"] = std::move(record);
  const Json reply = control::send_command("save_config", password->toStdString(), payload);
  if (json::member(reply, "ok") != Json(true)) {
    message_box(this, QMessageBox::Warning, tr_key("track_titles_group"), reply_error(reply));
    _set_switch_silently(!on);
    return;
  }
  reload();
}

}  // namespace hw::gui
