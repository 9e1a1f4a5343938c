#include "gui/widgets/check_row.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include "gui/widgets/layout.h"

namespace hw::gui {

CheckRow::CheckRow(const QString& text, QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  box = new QCheckBox(this);
  box->setObjectName("checkRowBox");
  box->setFixedWidth(20);
  label = new QLabel(text, this);
  label->setObjectName("checkRowLabel");
  label->setWordWrap(true);
  label->setMinimumWidth(_WRAP_MIN_WIDTH);
  // The label takes no presses of its own, so they reach the row and toggle the box.
  label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  // The box has no text of its own: a screen reader names it by the sentence beside it.
  box->setAccessibleName(text);
  label->setBuddy(box);
  layout->addWidget(box, 0, Qt::AlignTop);
  layout->addWidget(label, 1);
}

bool CheckRow::isChecked() const { return box->isChecked(); }

void CheckRow::setChecked(bool checked) { box->setChecked(checked); }

void CheckRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && isEnabled() && box->isEnabled()) {
    box->toggle();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

}  // namespace hw::gui
