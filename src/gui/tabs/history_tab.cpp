#include "gui/tabs/history_tab.h"

#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "gui/style/palette.h"
#include "gui/tabs/app_breakdown.h"
#include "gui/widgets/usage_bar_chart.h"
#include "gui/widgets/locale_format.h"
#include "gui/widgets/widgets.h"
#include "history/usage_db.h"

namespace hw::gui {

namespace {

constexpr int DAY_ROW_HEIGHT = 24;
constexpr int CHART_HEIGHT = 136;

// The height that shows the header and CHART_DAYS rows exactly.
int day_table_height(QTableWidget* table) {
  // Measured with the sheet's header padding and frame, which polishing applies.
  table->ensurePolished();
  table->horizontalHeader()->ensurePolished();
  const int frame = 2 * table->frameWidth();
  return table->horizontalHeader()->sizeHint().height() + HistoryTab::CHART_DAYS * DAY_ROW_HEIGHT + frame + 2;
}
constexpr const char* EXPORT_FILE_NAME = "usage_history.csv";
constexpr const char* EXPORT_FILTER = "CSV Files (*.csv)";

QTableWidgetItem* cell(const QString& text, Qt::Alignment align) {
  auto* item = new QTableWidgetItem(text);
  item->setTextAlignment(align);
  return item;
}

QString optional_text(const std::optional<std::string>& v) { return v ? QString::fromStdString(*v) : QString(); }

}  // namespace

HistoryTab::HistoryTab(history::UsageDB* usage_db, history::AppUsageDB* app_db,
                       std::function<std::string()> sampling_reason, QWidget* parent)
    : QWidget(parent), usage_db_(usage_db), selected_date_(QString::fromStdString(local_date(std::chrono::system_clock::now()))) {
  setObjectName(QStringLiteral("historyTab"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 16, 16, 16);
  root->setSpacing(10);
  // The history is read from local files and needs no service; the notice still says that
  // nothing is being enforced (or counted) while it does not run.
  notice = new ServiceNotice;
  root->addWidget(notice);

  // 1. The chart in its card.
  QFrame* card = _card();
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(12, 8, 12, 8);
  card_layout->setSpacing(4);
  auto* chart_title = new QLabel(tr_key("chart_title"));
  chart_title->setObjectName(QStringLiteral("chartTitle"));
  chart_title->setStyleSheet(QStringLiteral("font-weight: 600; color: %1; font-size: 12px; border: none;")
                                 .arg(QLatin1String(palette::TEXT_SECONDARY)));
  card_layout->addWidget(chart_title);
  chart = new UsageBarChart;
  // Short enough that the day table under it shows the whole fortnight at the default size.
  chart->setFixedHeight(CHART_HEIGHT);
  card_layout->addWidget(chart);
  root->addWidget(card);

  // 2. The day table.
  day_table = new QTableWidget(0, 5);
  day_table->setObjectName(QStringLiteral("dayTable"));
  day_table->setHorizontalHeaderLabels(
      {tr_key("col_date"), tr_key("col_used"), tr_key("col_limit"), tr_key("col_profile"), tr_key("col_updated")});
  day_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  day_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  day_table->setAlternatingRowColors(true);
  day_table->setShowGrid(false);
  day_table->verticalHeader()->setVisible(false);
  day_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  day_table->setSelectionMode(QAbstractItemView::SingleSelection);
  // The fortnight the chart shows fits without a scroll bar of its own: compact rows, and the
  // table as tall as fourteen of them under its header (older days scroll inside it).
  day_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  day_table->verticalHeader()->setDefaultSectionSize(DAY_ROW_HEIGHT);
  day_table->setWordWrap(false);
  day_table->setFixedHeight(day_table_height(day_table));
  connect(day_table, &QTableWidget::itemSelectionChanged, this, &HistoryTab::_on_day_selected);
  root->addWidget(day_table);

  // 3. The breakdown of the selected day.
  breakdown = new AppBreakdown(app_db, std::move(sampling_reason));
  root->addWidget(breakdown, 3);

  // 4. The buttons.
  auto* buttons = new QHBoxLayout;
  btn_refresh = _secondary_btn(tr_key("btn_refresh"));
  btn_refresh->setObjectName(QStringLiteral("btn_refresh"));
  btn_export = new QPushButton(tr_key("btn_export"));
  btn_export->setObjectName(QStringLiteral("btn_export"));
  connect(btn_refresh, &QPushButton::clicked, this, &HistoryTab::refresh);
  connect(btn_export, &QPushButton::clicked, this, &HistoryTab::export_csv);
  buttons->addWidget(btn_refresh);
  buttons->addWidget(btn_export);
  buttons->addStretch(1);
  root->addLayout(buttons);

  refresh();
}

void HistoryTab::refresh() {
  const std::vector<history::UsageRow> rows = usage_db_ ? usage_db_->fetch_all() : std::vector<history::UsageRow>{};
  {
    const QSignalBlocker block_table(day_table);
    const QSignalBlocker block_selection(day_table->selectionModel());
    day_table->clearSelection();
    day_table->setRowCount(static_cast<int>(rows.size()));
    const Qt::Alignment centred = Qt::AlignCenter;
    int keep = -1;
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      const history::UsageRow& r = rows[static_cast<size_t>(i)];
      const QString date = optional_text(r.date);
      const long long limit = r.limit_seconds.value_or(0);
      // Shown in the language; the stored day stays with the row for the breakdown.
      QTableWidgetItem* date_cell = cell(format_date_text(date), Qt::AlignLeft | Qt::AlignVCenter);
      date_cell->setData(Qt::UserRole, date);
      day_table->setItem(i, 0, date_cell);
      day_table->setItem(i, 1, cell(format_seconds(r.seconds.value_or(0)), centred));
      // A limit of 0 hours is a limit (the day ends at once), not the absence of one.
      day_table->setItem(i, 2, cell(r.limit_seconds ? format_seconds(limit) : QString(), centred));
      day_table->setItem(i, 3, cell(format_profile(r.profile.value_or(std::string())), centred));
      day_table->setItem(i, 4, cell(format_timestamp_text(optional_text(r.updated_at)), centred));
      if (keep < 0 && date == selected_date_) keep = i;
    }
    // A day that is gone gives way to the most recent one.
    if (keep < 0 && !rows.empty()) {
      keep = 0;
      selected_date_ = day_table->item(0, 0)->data(Qt::UserRole).toString();
    }
    if (keep >= 0) select_whole_row(day_table, keep);
  }
  day_table->viewport()->update();

  // The most recent days, oldest at the left.
  std::vector<ChartPoint> points;
  const size_t shown = std::min(rows.size(), static_cast<size_t>(CHART_DAYS));
  for (size_t i = shown; i-- > 0;) {
    const history::UsageRow& r = rows[i];
    const long long limit = r.limit_seconds.value_or(0);
    points.push_back({optional_text(r.date), r.seconds.value_or(0) / 60, limit > 0 ? limit / 60 : 0});
  }
  chart->setData(std::move(points));

  breakdown->show_date(selected_date_);
}

void HistoryTab::refresh_live() { breakdown->show_date(selected_date_); }

void HistoryTab::_on_day_selected() {
  const QList<QTableWidgetItem*> items = day_table->selectedItems();
  for (QTableWidgetItem* item : items) {
    if (item->column() != 0) continue;
    selected_date_ = item->data(Qt::UserRole).toString();
    breakdown->show_date(selected_date_);
    return;
  }
}

void HistoryTab::export_csv() {
  QFileDialog dialog(this, tr_key("btn_export"), QDir::home().filePath(QString::fromLatin1(EXPORT_FILE_NAME)),
                     QString::fromLatin1(EXPORT_FILTER));
  dialog.setObjectName(QStringLiteral("exportDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  if (dialog.exec() != QDialog::Accepted) return;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.first().isEmpty()) return;
  const QString path = chosen.first();

  long long count = 0;
  try {
    if (!usage_db_) throw std::runtime_error("no history store");
    count = usage_db_->export_csv(std::filesystem::path(path.toStdString()));
  } catch (const std::exception& e) {
    show_error(this, tr_key("history_export_failed", {{"err", e.what()}}));
    return;
  }
  show_ok(this, tr_key("history_exported", {{"count", format_number(count).toStdString()},
                                            {"path", QDir::toNativeSeparators(path).toStdString()}}));
}

}  // namespace hw::gui
