#include "gui/widgets/time_picker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QWheelEvent>

#include "foundation/time_of_day.h"
#include "gui/style/palette.h"

namespace hw::gui {

namespace {

// Shows its value as two digits, as a clock does ("07", "05"); typing one digit still works.
class TwoDigitSpinBox : public QSpinBox {
 protected:
  QString textFromValue(int value) const override { return QString("%1").arg(value, 2, 10, QChar('0')); }
};

QSpinBox* make_box(int max, int step, const char* name) {
  auto* box = new TwoDigitSpinBox;
  box->setObjectName(name);
  box->setRange(0, max);
  box->setSingleStep(step);
  box->setWrapping(true);
  box->setAlignment(Qt::AlignCenter);
  box->setButtonSymbols(QAbstractSpinBox::NoButtons);
  box->setFixedWidth(54);
  return box;
}

}  // namespace

TimePicker::TimePicker(const QString& time, QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  hour = make_box(23, 1, "timeHour");
  minute = make_box(59, 5, "timeMinute");
  separator_ = new QLabel(":", this);
  separator_->setObjectName("timeSeparator");
  separator_->setFixedWidth(10);
  separator_->setAlignment(Qt::AlignCenter);
  separator_->setStyleSheet(
      QString("border: none; color: %1; font-weight: bold; font-size: 16px;").arg(palette::TEXT_SECONDARY));
  layout->addWidget(hour);
  layout->addWidget(separator_);
  layout->addWidget(minute);
  hour->installEventFilter(this);
  minute->installEventFilter(this);
  setTime(time);
}

void TimePicker::setTime(const std::optional<QString>& time) {
  int h = 0;
  int m = 0;
  if (time) {
    const std::string text = time->toStdString();
    if (hw::validate_time(text)) {
      h = std::stoi(text.substr(0, 2));
      m = std::stoi(text.substr(3, 2));
    }
  }
  hour->setValue(h);
  minute->setValue(m);
}

QString TimePicker::timeString() const {
  return QString("%1:%2").arg(hour->value(), 2, 10, QChar('0')).arg(minute->value(), 2, 10, QChar('0'));
}

bool TimePicker::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel && (watched == hour || watched == minute)) {
    auto* box = static_cast<QSpinBox*>(watched);
    auto* wheel = static_cast<QWheelEvent*>(event);
    box->stepBy(wheel->angleDelta().y() > 0 ? 1 : -1);
    event->accept();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace hw::gui
