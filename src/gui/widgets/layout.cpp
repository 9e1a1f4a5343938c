#include "gui/widgets/layout.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTableWidget>
#include <QWidget>

namespace hw::gui {

QWidget* _capped(QWidget* widget, int width) {
  widget->setMaximumWidth(width);
  return widget;
}

QWidget* _centred(QWidget* widget) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  layout->addWidget(widget);
  layout->addStretch(1);
  return row;
}

QScrollArea* _scrollable(QWidget* widget) {
  auto* area = new QScrollArea;
  area->setWidget(widget);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  return area;
}

void select_whole_row(QTableWidget* table, int row) {
  table->setCurrentCell(row, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

}  // namespace hw::gui
